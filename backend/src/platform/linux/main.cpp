#include "run.h"

int main(int argc, char** argv) {
#ifdef QUENBRIX_DEV_SERVER
  // A development build: the page comes from the development server (`npm run dev`).
  quenbrix::linux_shell::run(argc, argv, {}, QUENBRIX_DEV_SERVER);
#else
  quenbrix::linux_shell::run(argc, argv);
#endif
}
