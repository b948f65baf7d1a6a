/*
 * Decides whether the proxy on a port belongs to the launcher by joining two sources: the process
 * id in the launcher's pid file and the kernel's tables of TCP sockets. The tables give the owner
 * and inode of each listener that loopback connections could reach, and the process's open
 * descriptors show whether it holds those inodes. A missing folder, pid or listener gives false,
 * as does one listener that belongs elsewhere. Nothing is cached, so an answer holds only for the
 * moment of the call.
 */
#include "launcher/proxy_owner.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <string>

#include "storage/regular_file.h"
#include "storage/text_file.h"

namespace quenbrix::launcher {

namespace {

// The tables write addresses as the kernel holds them, in hexadecimal: 127.0.0.1 and
// 0.0.0.0; ::, and ::ffff:127.0.0.1, which an IPv6 socket may take IPv4 connections on.
constexpr std::array<std::string_view, 4> kLoopbackReaching = {
    "0100007F", "00000000", "00000000000000000000000000000000", "0000000000000000FFFF00000100007F"};
constexpr std::string_view kListening = "0A";

// Runs of blanks count as one separator. The fields are views into `line`, so its text must
// outlive them.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
      return fields;
    }
    line.remove_prefix(start);
    const std::size_t end = line.find_first_of(" \t");
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) {
      return fields;
    }
    line.remove_prefix(end);
  }
}

// The whole text must be the number: "80x", an empty text or a value too large for the type gives
// none. In base 16, "0FA0" gives 4000.
template <class Number> std::optional<Number> number_in(std::string_view text, int base = 10) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

std::vector<PortListener> loopback_listeners(std::string_view table, std::uint16_t port) {
  std::vector<PortListener> found;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::vector<std::string_view> fields = fields_of(table.substr(0, end));
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout,
    // inode.
    if (fields.size() < 10 || fields[3] != kListening) {
      // The heading row drops out here too, since its fourth field is a title and not a state.
      continue;
    }
    // "0100007F:0FA0" splits into the address 0100007F and port 4000. IPv6 addresses are plain
    // hexadecimal in these tables, so the first colon is the only one.
    const std::size_t colon = fields[1].find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::optional<std::uint16_t> bound_port =
        number_in<std::uint16_t>(fields[1].substr(colon + 1), 16);
    const std::string_view address = fields[1].substr(0, colon);
    const std::optional<std::uint32_t> uid = number_in<std::uint32_t>(fields[7]);
    const std::optional<std::uint64_t> inode = number_in<std::uint64_t>(fields[9]);
    bool reaches = false;
    for (std::string_view candidate : kLoopbackReaching) {
      reaches = reaches || address == candidate;
    }
    // A port that did not parse is an empty optional, which never equals `port`.
    if (bound_port == port && reaches && uid && inode) {
      found.push_back({*uid, *inode});
    }
  }
  return found;
}

std::optional<std::filesystem::path> launcher_config_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config == '/') {
    return std::filesystem::path(config) / "dudavi-zuz";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(home) / ".config" / "dudavi-zuz";
}

std::optional<pid_t> recorded_pid(const std::filesystem::path& file) {
  Result<FileDescriptor> opened = open_regular_file(file);
  if (!opened) {
    return std::nullopt;
  }
  std::array<char, 32> buffer{};
  const ssize_t got = ::read(opened->get(), buffer.data(), buffer.size());
  if (got <= 0) {
    return std::nullopt;
  }
  std::string_view text(buffer.data(), static_cast<std::size_t>(got));
  // A trailing line feed is expected, so "4711\n" gives 4711. Leading blanks are not removed and
  // make the number invalid.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  const std::optional<pid_t> pid = number_in<pid_t>(text);
  // The parser accepts a minus sign, and no single process has an id of zero or below.
  if (!pid || *pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

bool process_holds_socket(pid_t pid, std::uint64_t inode) {
  // Links in /proc/<pid>/fd to sockets read like "socket:[12345]", where the number is the inode
  // the tables list.
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // A process that has ended, or whose descriptors may not be listed, sets `error` and so counts
  // as not holding the socket.
  for (std::filesystem::directory_iterator entry(fds, error), end; !error && entry != end;
       entry.increment(error)) {
    std::array<char, 64> target{};
    const ssize_t length = ::readlink(entry->path().c_str(), target.data(), target.size());
    // readlink writes no terminating zero, so the length bounds the text. A target cut at 64 bytes
    // cannot match, as `wanted` has at most 29.
    if (length > 0 && std::string_view(target.data(), static_cast<std::size_t>(length)) == wanted) {
      return true;
    }
  }
  return false;
}

bool only_process_listens(pid_t pid, std::uint16_t port) {
  // thread-self: a thread may live in another network namespace than the process's first.
  std::vector<PortListener> listeners;
  for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    // A table that cannot be read adds no listeners; without IPv6 there may be no tcp6 table.
    if (Result<std::string> text = read_file_bytes(table)) {
      for (const PortListener& listener : loopback_listeners(*text, port)) {
        listeners.push_back(listener);
      }
    }
  }
  // Without this check the loop below would pass an empty list and report a proxy where nothing
  // listens.
  if (listeners.empty()) {
    return false;
  }
  for (const PortListener& listener : listeners) {
    if (listener.uid != ::geteuid() || !process_holds_socket(pid, listener.inode)) {
      return false;
    }
  }
  return true;
}

bool launcher_proxy_runs(std::uint16_t port) {
  const std::optional<std::filesystem::path> folder = launcher_config_dir();
  if (!folder) {
    return false;
  }
  // The file may outlast its process and the id may be reused, so the pid is only a candidate
  // until the socket check confirms it.
  const std::optional<pid_t> pid = recorded_pid(*folder / "litellm.pid");
  return pid && only_process_listens(*pid, port);
}

} // namespace quenbrix::launcher
