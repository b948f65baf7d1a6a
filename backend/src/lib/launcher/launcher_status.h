#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "command/command_body.h"

// How far the dudavi-zuz set-up of this computer has come. Nothing here changes anything
// or starts a program.
namespace quenbrix::launcher {

struct ClaudeGlmStatus {
  bool supported = true;
  bool claude_installed = false;
  bool launcher_installed = false;
  bool proxy_running = false;
  bool key_stored = false;
};

// The status as the page receives it, keys in declaration order.
json::OrderedJson status_json(const ClaudeGlmStatus& status);

// Whether a folder of the colon-separated `path_list` holds an executable regular file
// called `name` (links followed). An empty entry is the current folder, as for the shell.
bool is_on_path(std::string_view name, std::string_view path_list);

// $HOME/.local/bin/dudavi-zuz; none when HOME is unset or empty.
std::optional<std::filesystem::path> launcher_path();

// The local proxy's port.
inline constexpr std::uint16_t kProxyPort = 4000;

// The four probes, in order, over the program's own PATH and HOME. The proxy counts as
// running only when it is the LiteLLM the launcher started, listening alone.
ClaudeGlmStatus probe_dudavi_zuz(bool key_stored);

CommandAnswer dudavi_zuz_status_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix::launcher
