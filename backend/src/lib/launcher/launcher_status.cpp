#include "launcher/launcher_status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "secrets/secrets.h"
#include "storage/file_descriptor.h"

namespace quenbrix::launcher {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Waits for a connection started without blocking; true once it is made.
bool connection_completes(int fd, std::chrono::milliseconds limit) {
  pollfd waiting{fd, POLLOUT, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
}

} // namespace

json::OrderedJson status_json(const ClaudeGlmStatus& status) {
  json::OrderedJson out = json::OrderedJson::object();
  out["supported"] = status.supported;
  out["claude_installed"] = status.claude_installed;
  out["launcher_installed"] = status.launcher_installed;
  out["proxy_running"] = status.proxy_running;
  out["key_stored"] = status.key_stored;
  return out;
}

bool is_on_path(std::string_view name, std::string_view path_list) {
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return false;
  }
  while (true) {
    const std::size_t colon = path_list.find(':');
    const std::string_view folder = path_list.substr(0, colon);
    const std::string base = folder.empty() ? std::string(".") : std::string(folder);
    if (is_executable_file(base + "/" + std::string(name))) {
      return true;
    }
    if (colon == std::string_view::npos) {
      return false;
    }
    path_list.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> launcher_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(home) / ".local" / "bin" / "dudavi-zuz";
}

bool accepts_connections(std::uint16_t port, std::chrono::milliseconds limit) {
  const FileDescriptor connection(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (connection.get() < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
      0) {
    return true;
  }
  return errno == EINPROGRESS && connection_completes(connection.get(), limit);
}

ClaudeGlmStatus probe_dudavi_zuz(bool key_stored) {
  ClaudeGlmStatus status;
  // The program never changes its own PATH, so this is the PATH it started with.
  const char* path = std::getenv("PATH");
  status.claude_installed = path != nullptr && is_on_path("claude", path);
  if (const std::optional<std::filesystem::path> launcher = launcher_path()) {
    std::error_code error;
    status.launcher_installed =
        std::filesystem::exists(std::filesystem::symlink_status(*launcher, error));
  }
  status.proxy_running = accepts_connections(kProxyPort, kProxyProbeLimit);
  status.key_stored = key_stored;
  return status;
}

CommandAnswer dudavi_zuz_status_command(const CommandArgs&, CommandEnv&) {
  Result<std::optional<std::string>> key = scaleway_key();
  if (!key) {
    return key.failure();
  }
  const bool key_stored = key->has_value();
  key->reset();
  return status_json(probe_dudavi_zuz(key_stored));
}

} // namespace quenbrix::launcher
