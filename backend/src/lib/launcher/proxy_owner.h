#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

// Whether the proxy on 127.0.0.1 is the one the dudavi-zuz launcher started: any program
// of any user can listen on a port first, so only the socket's owner tells.
namespace quenbrix::launcher {

// A listening socket as the kernel's table names it.
struct PortListener {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  bool operator==(const PortListener&) const = default;
};

// The listening sockets of a /proc/net/tcp or /proc/net/tcp6 table that a connection to
// 127.0.0.1 at `port` could reach: bound to 127.0.0.1 or to every address (IPv4 or IPv6).
std::vector<PortListener> loopback_listeners(std::string_view table, std::uint16_t port);

// The launcher's configuration folder: $XDG_CONFIG_HOME/dudavi-zuz when that is an
// absolute path, else $HOME/.config/dudavi-zuz; none without a HOME.
std::optional<std::filesystem::path> launcher_config_dir();

// The process id the launcher recorded in `file`; none unless it is a regular file that
// holds one (a pipe or a device is never opened).
std::optional<pid_t> recorded_pid(const std::filesystem::path& file);

// Whether process `pid` has the socket with `inode` open.
bool process_holds_socket(pid_t pid, std::uint64_t inode);

// Whether something listens where a connection to 127.0.0.1 at `port` goes, and every
// such socket is this user's and held by process `pid`. Read for the calling thread's
// network namespace.
bool only_process_listens(pid_t pid, std::uint16_t port);

// Whether the LiteLLM that the launcher started and recorded listens on `port`, alone.
bool launcher_proxy_runs(std::uint16_t port);

} // namespace quenbrix::launcher
