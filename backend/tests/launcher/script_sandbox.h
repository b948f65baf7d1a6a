#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "support/fake_chat_server.h"
#include "support/test_app.h"

// A user for the dudavi-zuz scripts: a fresh HOME, and a PATH that holds only the fake
// programs of the test and the system tools the scripts need (so a real claude or uv on
// this machine is never seen). Programs it started that still run end with it.
namespace quenbrix::testing {

namespace fs = std::filesystem;

struct CommandRun {
  int exit_code = -1;
  std::string output; // standard output and standard error together
};

class ScriptSandbox {
public:
  ScriptSandbox();
  ~ScriptSandbox();
  ScriptSandbox(const ScriptSandbox&) = delete;
  ScriptSandbox& operator=(const ScriptSandbox&) = delete;

  fs::path home() const { return root_.path() / "home"; }
  fs::path config_dir() const { return home() / ".config/dudavi-zuz"; }
  fs::path bin_dir() const { return home() / ".local/bin"; }
  // Where the fakes note what they were given.
  fs::path logs() const { return root_.path() / "logs"; }
  fs::path temporary() const { return root_.path() / "tmp"; }
  fs::path fake_bin() const { return root_.path() / "fake-bin"; }
  fs::path tools() const { return root_.path() / "tools"; }
  std::string path_value() const;

  // An executable `name` in the fake folder, `text` after its #!/bin/sh line; @LOGS@ in
  // it becomes the logs folder.
  void add_fake(const std::string& name, const std::string& text) const;
  // claude that notes its arguments (one per line) and environment, then exits with 3.
  void add_fake_claude() const;
  // curl that "downloads" `archive` to its --output file and notes its arguments; any
  // other request goes to the real curl.
  void add_download_curl(const fs::path& archive) const;
  // curl that never reaches anything, and a sleep that does not wait.
  void add_unreachable_network() const;
  // litellm that notes its arguments, environment, session and process id, prints one
  // line on each stream and becomes the fake proxy on the host and port it was given,
  // answering as the file logs/litellm.mode says ("key" when there is none; "exit" and
  // "exit-quietly" end it at once, the latter with nothing on its error output), or, once
  // it runs, as logs/proxy-mode.<its process id> says. The requests it is sent are noted in
  // logs/proxy.requests.
  void add_fake_litellm() const;

  // A fake uv release archive (uv and uvx that note their calls) and its SHA-256. Its
  // `uv tool install` puts a litellm into ~/.local/bin, unless logs/uv.fail is there (then
  // it fails) or logs/uv.no-command (it puts nothing there); with logs/uv.helper its tool
  // list names only a tool "litellm-helper".
  fs::path make_uv_archive() const;

  // Runs `command` through /bin/sh with this sandbox's HOME and PATH.
  CommandRun run(const std::string& command) const;

  struct Listener {
    pid_t pid = -1;
    fs::path log; // "listening", then one "Authorization: ..." line per request
  };
  // The fake proxy in `mode`, run as user `uid` on `host` port `port`, once it listens.
  Listener listen_as(unsigned uid, const std::string& host, const std::string& mode = "any",
                     int port = 4000) const;

  // The lines of a file the fakes wrote, empty when it is not there.
  std::vector<std::string> logged(const std::string& name) const;

  // A process id that no process has now.
  static pid_t gone_pid();

private:
  TempDir root_;
  mutable std::vector<pid_t> started_;
};

// The digest the shipped installer pins for the uv release.
inline constexpr const char* kPinnedUvDigest =
    "0cac4df0cb3457b154f2039ae471e89cd4e15f3bd790bbb3cb0b8b40d940b93e";

// The shipped installer with another pinned digest: the only change a test makes to it.
std::string installer_with_uv_digest(const std::string& digest);

struct InstallerOutcome {
  Result<int> exit_code = fail("not run");
  std::vector<std::string> lines; // as the channel received them
};

// Runs `script` through the program's runner with `interpreter`, in the sandbox.
InstallerOutcome run_installer(const ScriptSandbox& sandbox, const std::string& script,
                               const std::string& interpreter = "/bin/sh");

std::string sha256_of(const fs::path& file);
std::string shell_quoted(const std::string& text);
std::vector<std::string> split_lines(const std::string& text);
// The permission bits, as in "755".
std::string mode_of(const fs::path& path);

// The processes whose command line names `text` (this one left out).
std::vector<pid_t> processes_naming(const std::string& text);

// The fake proxy program of these tests.
fs::path fake_proxy();

// Sets HOME, PATH and TMPDIR for the scope (and clears XDG_CONFIG_HOME), so that scripts
// the program starts see the sandbox.
class SandboxEnvironment {
public:
  explicit SandboxEnvironment(const ScriptSandbox& sandbox);

private:
  ScopedEnv home_;
  ScopedEnv path_;
  ScopedEnv temporary_;
  ScopedEnv config_;
};

} // namespace quenbrix::testing
