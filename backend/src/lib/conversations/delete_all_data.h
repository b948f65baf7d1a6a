#pragma once

#include "command/command_body.h"

namespace quenbrix {

// Removes the saved conversations with their assets and compactions, the projects, the
// memories and the two personal texts of the settings. Keys, usage, prices and every other
// setting stay, and so does whatever else the user keeps in the history folder.
Status delete_all_data(const AppHandle& app);

CommandAnswer delete_all_data_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix
