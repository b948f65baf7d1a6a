/*
 * Runs shell scripts against a throwaway home and a PATH of fake programs and linked system tools,
 * then lets a test read back what happened. Fakes are written first; a run sets the environment
 * for its own duration, captures the output and exit code, and the fakes leave notes in the logs
 * folder for the test to read. Those notes are also how the destructor learns of proxies that
 * scripts started, beside the listeners the sandbox started itself.
 */
#include "script_sandbox.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

#include "launcher/install_command.h"
#include "launcher/launcher_scripts.h"
#include "support/recording_channel.h"

namespace quenbrix::testing {

namespace {

// What the scripts run besides the fakes.
const std::vector<std::string> kSystemTools = {
    "awk",   "bash", "cat",     "chmod", "curl",   "dash",       "env",    "flock",
    "grep",  "gzip", "head",    "id",    "ls",     "mkdir",      "mktemp", "mv",
    "nohup", "od",   "rm",      "sh",    "setsid", "sha256sum",  "sleep",  "stat",
    "tail",  "tar",  "timeout", "tr",    "uname",  "secret-tool"};

// Searches fixed folders instead of PATH, so neither the order of the developer's PATH nor a
// private folder in it decides which tool the scripts get.
std::optional<fs::path> find_system_tool(const std::string& name) {
  for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text. Without that, shell_quoted would never end, since
  // its replacement for a quote contains quotes itself. `from` must not be empty.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Whether process `pid` runs the fake proxy, so that ending it ends nothing else.
bool runs_fake_proxy(pid_t pid) {
  // The arguments in cmdline are separated by zero bytes, so the text up to the first one is the
  // program. Only its file name is compared, which lets the copy that listen_as makes count as
  // well.
  const std::string command = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  const std::string program = command.substr(0, command.find('\0'));
  return fs::path(program).filename() == fake_proxy().filename();
}

CommandRun run_shell(const std::string& command) {
  CommandRun result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  // Reading ends when every process that holds the pipe's other end has closed it. A command that
  // leaves a program in the background must therefore redirect that program's output, or this
  // waits for it to end.
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), got);
  }
  const int status = ::pclose(pipe);
  // A shell ended by a signal is reported the way shells do it: SIGKILL, which is 9, gives 137.
  // The -1 from CommandRun stays only when popen fails.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

} // namespace

fs::path fake_proxy() {
  return QUENBRIX_FAKE_PROXY;
}

std::string shell_quoted(const std::string& text) {
  // A quote cannot be escaped inside single quotes, so each one closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  return "'" + replace_all(text, "'", "'\\''") + "'";
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A newline ends a line rather than starting another, so "a\n\nb\n" gives "a", "" and "b", with
  // no empty line at the end.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string installer_with_uv_digest(const std::string& digest) {
  std::string script(launcher::installer_script());
  // The newlines on both sides make this match the whole line only, not the digest inside a longer
  // one.
  const std::string pinned = "\nuv_sha256=" + std::string(kPinnedUvDigest) + "\n";
  const std::size_t at = script.find(pinned);
  EXPECT_NE(at, std::string::npos) << "the installer no longer pins its digest on one line";
  // The digest must be pinned once, as only the first place is replaced. When nothing was found,
  // at + 1 wraps round to 0 and this merely searches the whole script again.
  EXPECT_EQ(script.find(pinned, at + 1), std::string::npos);
  if (at != std::string::npos) {
    script.replace(at, pinned.size(), "\nuv_sha256=" + digest + "\n");
  }
  return script;
}

InstallerOutcome run_installer(const ScriptSandbox& sandbox, const std::string& script,
                               const std::string& interpreter) {
  auto channel = std::make_shared<RecordingChannel>();
  InstallerOutcome outcome;
  {
    // The inner scope puts the environment back as soon as the installer has ended, before its
    // messages are read.
    SandboxEnvironment environment(sandbox);
    outcome.exit_code = launcher::run_dudavi_zuz_installer(channel, script, interpreter);
  }
  // Each message is a JSON string; parsing takes off the quotes and escapes, so tests compare
  // plain lines.
  for (const std::string& message : channel->messages()) {
    outcome.lines.push_back(json::Json::parse(message).get<std::string>());
  }
  return outcome;
}

std::string sha256_of(const fs::path& file) {
  const CommandRun digest = run_shell("sha256sum " + shell_quoted(file.string()));
  return digest.output.substr(0, 64);
}

std::string mode_of(const fs::path& path) {
  struct stat info {};
  // lstat looks at a symbolic link itself, so the mode is never that of the file it points to.
  if (::lstat(path.c_str(), &info) != 0) {
    return "<missing>";
  }
  char text[8];
  std::snprintf(text, sizeof text, "%o", info.st_mode & 07777);
  return text;
}

ScriptSandbox::ScriptSandbox() {
  for (const fs::path& folder : {home(), logs(), temporary(), fake_bin(), tools()}) {
    fs::create_directories(folder);
  }
  for (const std::string& tool : kSystemTools) {
    const std::optional<fs::path> found = find_system_tool(tool);
    if (!found) {
      ADD_FAILURE() << "the scripts need " << tool << ", which this machine lacks";
      // Goes on after a missing tool, so that one run names all that the machine lacks.
      continue;
    }
    fs::create_symlink(*found, tools() / tool);
  }
}

ScriptSandbox::~ScriptSandbox() {
  // The logs can still be read here, because root_ is destroyed only after this body has run.
  std::vector<pid_t> pids = started_;
  for (const std::string& line : logged("litellm.pids")) {
    pids.push_back(static_cast<pid_t>(std::atoi(line.c_str())));
  }
  for (pid_t pid : pids) {
    // A noted process may have ended and its number gone to another program, hence the look at
    // what it runs now. The test for a positive number matters too: an unreadable line gives 0,
    // and kill would take that as this process's whole group.
    if (pid > 0 && runs_fake_proxy(pid)) {
      ::kill(pid, SIGKILL);
    }
  }
}

std::string ScriptSandbox::path_value() const {
  // The fakes come first, so a fake curl or sleep hides the linked one of the same name.
  return fake_bin().string() + ":" + tools().string();
}

void ScriptSandbox::add_fake(const std::string& name, const std::string& text) const {
  const fs::path path = fake_bin() / name;
  // The folder goes in already quoted, so @LOGS@/name forms one shell word. It must stand outside
  // quotes in `text`.
  write_file(path, "#!/bin/sh\n" + replace_all(text, "@LOGS@", shell_quoted(logs().string())));
  fs::permissions(path, fs::perms::owner_all);
}

void ScriptSandbox::add_fake_claude() const {
  // The exit code 3 lets a test tell claude's own status from a launcher failure such as 1.
  add_fake("claude", "printf '%s\\n' \"$@\" >@LOGS@/claude.args\n"
                     "/usr/bin/env >@LOGS@/claude.env\n"
                     "echo 'claude ran'\n"
                     "exit 3\n");
}

void ScriptSandbox::add_download_curl(const fs::path& archive) const {
  // The spaces around $* let the pattern match the address even as the first argument. The real
  // curl and cp are called by full path: the bare name curl would find this fake again, and cp is
  // not among the linked tools.
  add_fake("curl", "case \" $* \" in\n"
                   "*' https://github.com/astral-sh/uv/'*) ;;\n"
                   "*) exec /usr/bin/curl \"$@\" ;;\n"
                   "esac\n"
                   "printf '%s\\n' \"$@\" >@LOGS@/curl.args\n"
                   "while [ $# -gt 0 ]; do\n"
                   "  [ \"$1\" = --output ] && /bin/cp " +
                       shell_quoted(archive.string()) +
                       " \"$2\"\n"
                       "  shift\n"
                       "done\n");
}

void ScriptSandbox::add_unreachable_network() const {
  // Imitates curl without a connection: 000 is what it prints for a status code when no response
  // came, and 7 is its exit code for a failed connection.
  add_fake("curl", "echo \"$*\" >>@LOGS@/curl.calls\n"
                   "printf 000\n"
                   "exit 7\n");
  add_fake("sleep", "echo \"$*\" >>@LOGS@/sleep.calls\n");
}

void ScriptSandbox::add_fake_litellm() const {
  // A version query leaves before anything is noted, so the notes tell of real starts only. Field
  // 6 of the stat file is the session id. The final exec keeps the process id, so the number in
  // litellm.pids is that of the proxy itself.
  add_fake("litellm", "if [ \"$1\" = --version ]; then\n"
                      "  echo 'LiteLLM: Current Version = 1.71.0'\n"
                      "  exit 0\n"
                      "fi\n"
                      "printf '%s\\n' \"$@\" >@LOGS@/litellm.args\n"
                      "/usr/bin/env >@LOGS@/litellm.env\n"
                      "echo \"$$ $(/usr/bin/awk '{ print $6 }' /proc/$$/stat)\" "
                      ">@LOGS@/litellm.session\n"
                      "echo $$ >>@LOGS@/litellm.pids\n"
                      "mode=$(cat @LOGS@/litellm.mode 2>/dev/null) || mode=key\n"
                      "echo 'litellm writes here'\n"
                      "[ \"$mode\" = exit-quietly ] || echo 'litellm complains here' >&2\n"
                      "case $mode in exit*) exit 1 ;; esac\n"
                      "FAKE_PROXY_MODE=$mode FAKE_PROXY_MODE_FILE=@LOGS@/proxy-mode.$$ "
                      "FAKE_PROXY_LOG=@LOGS@/proxy.requests exec " +
                          shell_quoted(fake_proxy().string()) + " \"$@\"\n");
}

fs::path ScriptSandbox::make_uv_archive() const {
  const fs::path staging = root_.path() / "uv-release";
  const fs::path folder = staging / "uv-x86_64-unknown-linux-musl";
  fs::create_directories(folder);
  const std::string logs_quoted = shell_quoted(logs().string());
  // The file uv.litellm is this fake's memory: an install creates it, and from then on the tool
  // list names litellm, so a second installer run meets an installed tool.
  write_file(folder / "uv", replace_all("#!/bin/sh\n"
                                        "echo \"$*\" >>@LOGS@/uv.calls\n"
                                        "case \"$1 $2\" in\n"
                                        "'tool list')\n"
                                        "  if [ -f @LOGS@/uv.helper ]; then\n"
                                        "    echo 'litellm-helper v0.1.0'\n"
                                        "    echo '- litellm-helper'\n"
                                        "  elif [ -f @LOGS@/uv.litellm ]; then\n"
                                        "    echo 'litellm v1.70.0'\n"
                                        "    echo '- litellm'\n"
                                        "  fi ;;\n"
                                        "'tool install' | 'tool upgrade')\n"
                                        "  if [ -f @LOGS@/uv.fail ]; then\n"
                                        "    echo 'error: Failed to fetch litellm' >&2\n"
                                        "    exit 2\n"
                                        "  fi\n"
                                        "  if [ ! -f @LOGS@/uv.no-command ]; then\n"
                                        "    mkdir -p \"$HOME/.local/bin\"\n"
                                        "    printf '#!/bin/sh\\necho litellm\\n' "
                                        ">\"$HOME/.local/bin/litellm\"\n"
                                        "    chmod 755 \"$HOME/.local/bin/litellm\"\n"
                                        "  fi\n"
                                        "  if [ \"$2\" = install ]; then\n"
                                        "    : >@LOGS@/uv.litellm\n"
                                        "    echo 'Installed 1 executable: litellm'\n"
                                        "  else\n"
                                        "    echo 'Updated litellm v1.70.0 -> v1.71.0'\n"
                                        "  fi ;;\n"
                                        "esac\n",
                                        "@LOGS@", logs_quoted));
  write_file(folder / "uvx", "#!/bin/sh\necho uvx\n");
  write_file(staging / "README.md", "not for the bin folder\n");
  fs::permissions(folder / "uv", fs::perms::owner_all);
  fs::permissions(folder / "uvx", fs::perms::owner_all);
  const fs::path archive = root_.path() / "uv-x86_64-unknown-linux-musl.tar.gz";
  const CommandRun packed =
      run_shell("tar -czf " + shell_quoted(archive.string()) + " -C " +
                shell_quoted(staging.string()) + " uv-x86_64-unknown-linux-musl README.md");
  EXPECT_EQ(packed.exit_code, 0) << packed.output;
  return archive;
}

ScriptSandbox::Listener ScriptSandbox::listen_as(unsigned uid, const std::string& host,
                                                 const std::string& mode, int port) const {
  // Shared by all sandboxes in the process, so no two listeners get the same log name.
  static int count = 0;
  Listener listener;
  listener.log = logs() / ("listener-" + std::to_string(++count) + ".log");
  // Another user must reach the program: a copy in a folder anyone may enter.
  const fs::path shared = root_.path() / "for-anyone";
  fs::create_directories(shared);
  // 0711 lets other users pass through to the shared folder without listing what else is here.
  fs::permissions(root_.path(), static_cast<fs::perms>(0711));
  fs::permissions(shared, static_cast<fs::perms>(0755));
  const fs::path program = shared / fake_proxy().filename();
  if (!fs::exists(program)) {
    fs::copy_file(fake_proxy(), program);
    fs::permissions(program, static_cast<fs::perms>(0755));
  }
  const std::string as_user = uid == ::geteuid()
                                  ? std::string()
                                  : "/usr/bin/setpriv --reuid=" + std::to_string(uid) +
                                        " --regid=" + std::to_string(uid) + " --clear-groups ";
  // The shell opens the log before setpriv changes the user, so that user needs no rights in the
  // logs folder. setpriv and env replace themselves with the program they start, so $! is the
  // proxy's own process id.
  const CommandRun started = run_shell(
      as_user + "/usr/bin/env FAKE_PROXY_MODE=" + mode + " FAKE_PROXY_LOG=- " +
      shell_quoted(program.string()) + " --host " + host + " --port " + std::to_string(port) +
      " >" + shell_quoted(listener.log.string()) + " 2>&1 </dev/null & echo $!");
  listener.pid = static_cast<pid_t>(std::atoi(started.output.c_str()));
  if (listener.pid > 0) {
    started_.push_back(listener.pid);
  }
  // Generous: only a machine that never schedules it waits this long.
  for (int i = 0; i < 1200 && read_file(listener.log).find("listening\n") != 0; ++i) {
    // 1200 rounds of 50 ms make a limit of one minute.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(read_file(listener.log).find("listening\n"), 0u)
      << "the listener did not come up: " << read_file(listener.log);
  return listener;
}

std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // Arguments are separated by zero bytes here, so `text` must lie within a single argument to
    // be found.
    if (read_file(entry.path() / "cmdline").find(text) != std::string::npos &&
        std::stoi(name) != ::getpid()) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

pid_t ScriptSandbox::gone_pid() {
  // The shell prints its own number and has ended by the time run_shell returns. The system may
  // hand the number out again later, so use it soon.
  const CommandRun ended = run_shell("/bin/sh -c 'echo $$'");
  return static_cast<pid_t>(std::atoi(ended.output.c_str()));
}

CommandRun ScriptSandbox::run(const std::string& command) const {
  SandboxEnvironment environment(*this);
  return run_shell(command);
}

std::vector<std::string> ScriptSandbox::logged(const std::string& name) const {
  const std::string text = read_file(logs() / name);
  return text == "<missing>" ? std::vector<std::string>{} : split_lines(text);
}

// XDG_CONFIG_HOME is cleared because a value from the developer's session would lead scripts to a
// configuration folder outside the sandbox's HOME.
SandboxEnvironment::SandboxEnvironment(const ScriptSandbox& sandbox)
    : home_("HOME", sandbox.home().string()), path_("PATH", sandbox.path_value()),
      temporary_("TMPDIR", sandbox.temporary().string()), config_("XDG_CONFIG_HOME", std::nullopt) {
}

} // namespace quenbrix::testing
