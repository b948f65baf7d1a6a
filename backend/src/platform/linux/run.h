#pragma once

#include <vector>

#include "commands/dispatcher.h"

namespace quenbrix::linux_shell {

// The program: builds the shell, opens the window and runs the event loop until the window
// closes; the process then ends. `--automation` lets WebKitWebDriver drive the window.
// `extra_commands` are served after the program's own (test programs add theirs).
[[noreturn]] void run(int argc, char** argv, std::vector<CommandSpec> extra_commands = {});

} // namespace quenbrix::linux_shell
