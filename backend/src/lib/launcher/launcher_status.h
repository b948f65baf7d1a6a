#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "commands/dispatcher.h"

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

// Whether something accepts a TCP connection on 127.0.0.1 at `port` within `limit`; the
// connection is closed at once, nothing sent.
bool accepts_connections(std::uint16_t port, std::chrono::milliseconds limit);

// The local proxy's port and how long the status waits for it.
inline constexpr std::uint16_t kProxyPort = 4000;
inline constexpr std::chrono::milliseconds kProxyProbeLimit{300};

// The four probes, in order, over the program's own PATH and HOME.
ClaudeGlmStatus probe_dudavi_zuz(bool key_stored);

CommandAnswer dudavi_zuz_status_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix::launcher
