#pragma once

#include <string>

#include "command/command_body.h"
#include "core/result.h"
#include "host/app_handle.h"

namespace quenbrix {

// The workspace folder setting as stored; empty when none is set.
Result<std::string> get_workspace_dir(const AppHandle& app);

// Stores `dir` trimmed, without checking that the folder exists; blank text clears the
// setting, and a folder not given by its full path is refused.
Status set_workspace_dir(const AppHandle& app, const std::string& dir);

// Shows the workspace folder in the file manager. Only an existing folder is handed to the
// opener: a path that names a file would be launched by its default program, so it fails
// with the system's "Not a directory" text instead, and a missing path with "No such file
// or directory".
Status reveal_workspace_dir(AppHandle& app);

CommandAnswer get_workspace_dir_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer set_workspace_dir_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer reveal_workspace_dir_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix
