// The program as a development build makes it, for the end-to-end tests: the page comes from
// the development server that QUENBRIX_TEST_DEV_SERVER names (a fake one of the tests, on a
// free port), under the development policy. The program itself never reads this variable.
// It prints the window's navigation decisions as the test programs do.
#include <cstdlib>

#include "navigation_log.h"
#include "run.h"

int main(int argc, char** argv) {
  const char* server = std::getenv("QUENBRIX_TEST_DEV_SERVER");
  quenbrix::linux_shell::run(argc, argv, {}, server != nullptr ? server : "http://localhost:1",
                             quenbrix::e2e::print_navigation_decision);
}
