/*
 * Gathers the state of the set-up into one struct and turns it into the JSON answer of the status
 * command. The command first asks for the stored key, then the probes look at PATH, the launcher
 * file and the proxy's port. Apart from a failed key lookup, which fails the command, a probe that
 * finds nothing just leaves its flag false.
 */
#include "launcher/launcher_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "launcher/proxy_owner.h"
#include "secrets/secrets.h"

namespace quenbrix::launcher {

namespace {

// Regular files only, because a folder can pass the X_OK test too.
bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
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
  // With "/usr/bin::/opt" the entries are "/usr/bin", "" and "/opt", and the empty one is searched
  // as ".". An empty list counts as one empty entry.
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

ClaudeGlmStatus probe_dudavi_zuz(bool key_stored) {
  ClaudeGlmStatus status;
  // The program never changes its own PATH, so this is the PATH it started with.
  const char* path = std::getenv("PATH");
  status.claude_installed = path != nullptr && is_on_path("claude", path);
  if (const std::optional<std::filesystem::path> launcher = launcher_path()) {
    std::error_code error;
    // The link itself is examined, so a dangling link still counts as installed. An error yields a
    // status that does not exist, hence false.
    status.launcher_installed =
        std::filesystem::exists(std::filesystem::symlink_status(*launcher, error));
  }
  status.proxy_running = launcher_proxy_runs(kProxyPort);
  status.key_stored = key_stored;
  return status;
}

CommandAnswer dudavi_zuz_status_command(const CommandArgs&, CommandEnv&) {
  Result<std::optional<std::string>> key = scaleway_key();
  if (!key) {
    return key.failure();
  }
  const bool key_stored = key->has_value();
  // Only the key's presence matters, so its text is dropped before the probes run.
  key->reset();
  return status_json(probe_dudavi_zuz(key_stored));
}

} // namespace quenbrix::launcher
