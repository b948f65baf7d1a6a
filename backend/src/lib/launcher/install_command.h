#pragma once

#include <string>
#include <string_view>

#include "command/command_body.h"
#include "core/result.h"
#include "host/channel.h"
#include "launcher/launcher_scripts.h"

// The dudavi-zuz installer run: the carried script, written privately, run with the shell,
// its output streamed to the caller's channel.
namespace quenbrix::launcher {

inline constexpr const char* kShell = "/bin/sh";
inline constexpr std::string_view kInstallerFileName = "pennork-install-dudavi-zuz.sh";

// Writes `script` into a fresh private folder, runs it with `interpreter` and gives its
// exit code; the folder is removed afterwards. Both parameters are there for tests.
Result<int> run_dudavi_zuz_installer(const ChannelPtr& channel,
                                     std::string_view script = installer_script(),
                                     const std::string& interpreter = kShell);

CommandAnswer install_dudavi_zuz_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix::launcher
