#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace quenbrix {

// The program's commands: name, where each runs, the page's arguments in order, and the
// body. A row without a body is not served yet; its calls are left to the shell.
std::vector<CommandSpec> command_table();

} // namespace quenbrix
