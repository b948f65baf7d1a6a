// A separate process over the real Secret Service, for what one test process cannot show:
// a restart of the program (a fresh cache over the stored entry) and a session without a
// reachable store.
//
//   quenbrix_keyring_probe read USER
//   quenbrix_keyring_probe command NAME [ARGS_JSON]
//
// Prints "ok VALUE" or "error TEXT" and exits 0 either way; 2 on bad usage.
#include <iostream>
#include <string>

#include "app/setup_app.h"
#include "secret_service_store.h"
#include "secrets/credential_store.h"
#include "support/command_harness.h"
#include "json/json_writer.h"

int main(int argc, char** argv) {
  using namespace quenbrix;
  const std::string mode = argc > 1 ? argv[1] : "";
  install_credential_store(make_secret_service_store());
  if (mode == "read" && argc == 3) {
    CredentialResult<std::string> read = credential_store()->read_entry(argv[2]);
    std::cout << (read ? "ok " + read.value() : "error " + read.error().text()) << "\n";
    return 0;
  }
  if (mode == "command" && (argc == 3 || argc == 4)) {
    testing::CommandHarness harness;
    // As at a real start: the set-up hook runs before the first command.
    setup_app(*harness.app);
    const json::Json args = argc == 4 ? json::Json::parse(argv[3]) : json::Json::object();
    const testing::Answer answer = harness.call(argv[2], args);
    std::cout << (answer.resolved ? "ok " + json::write_compact(answer.value)
                                  : "error " + answer.failure())
              << "\n";
    return 0;
  }
  std::cerr << "usage: quenbrix_keyring_probe read USER | command NAME [ARGS_JSON]\n";
  return 2;
}
