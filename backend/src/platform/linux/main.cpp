#include "run.h"

int main(int argc, char** argv) {
  quenbrix::linux_shell::run(argc, argv);
}
