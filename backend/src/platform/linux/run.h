#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"

namespace quenbrix::linux_shell {

// Told of each navigation the window let through or refused, with its address.
using NavigationDecided = std::function<void(const std::string& uri, bool allowed)>;

// The program: builds the shell, opens the window and runs the event loop until the window
// closes; the process then ends. `--automation` lets WebKitWebDriver drive the window.
// `extra_commands` are served after the program's own (test programs add theirs). With a
// `development_server`, the window shows the page that server serves, under the
// development policy, instead of the embedded one. Only test programs watch
// `navigation_decided`.
[[noreturn]] void run(int argc, char** argv, std::vector<CommandSpec> extra_commands = {},
                      std::string_view development_server = {},
                      NavigationDecided navigation_decided = {});

} // namespace quenbrix::linux_shell
