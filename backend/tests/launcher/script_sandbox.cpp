#include "script_sandbox.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include "launcher/install_command.h"
#include "launcher/launcher_scripts.h"
#include "support/recording_channel.h"

namespace quenbrix::testing {

namespace {

// What the scripts run besides the fakes.
const std::vector<std::string> kSystemTools = {
    "awk",    "cat",  "chmod", "curl", "grep",  "gzip",       "mkdir",
    "mktemp", "mv",   "nohup", "od",   "rm",    "setsid",     "sha256sum",
    "sleep",  "tail", "tar",   "tr",   "uname", "secret-tool"};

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
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

CommandRun run_shell(const std::string& command) {
  CommandRun result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), got);
  }
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

} // namespace

std::string shell_quoted(const std::string& text) {
  return "'" + replace_all(text, "'", "'\\''") + "'";
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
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
  const std::string pinned = "\nuv_sha256=" + std::string(kPinnedUvDigest) + "\n";
  const std::size_t at = script.find(pinned);
  EXPECT_NE(at, std::string::npos) << "the installer no longer pins its digest on one line";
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
    SandboxEnvironment environment(sandbox);
    outcome.exit_code = launcher::run_dudavi_zuz_installer(channel, script, interpreter);
  }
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
  if (::lstat(path.c_str(), &info) != 0) {
    return "<missing>";
  }
  char text[8];
  std::snprintf(text, sizeof text, "%o", info.st_mode & 07777);
  return text;
}

ScriptSandbox::ScriptSandbox() {
  for (const fs::path& folder : {home(), logs(), temporary(), fake_bin(), root_.path() / "tools"}) {
    fs::create_directories(folder);
  }
  for (const std::string& tool : kSystemTools) {
    const std::optional<fs::path> found = find_system_tool(tool);
    if (!found) {
      ADD_FAILURE() << "the scripts need " << tool << ", which this machine lacks";
      continue;
    }
    fs::create_symlink(*found, root_.path() / "tools" / tool);
  }
}

std::string ScriptSandbox::path_value() const {
  return fake_bin().string() + ":" + (root_.path() / "tools").string();
}

void ScriptSandbox::add_fake(const std::string& name, const std::string& text) const {
  const fs::path path = fake_bin() / name;
  write_file(path, "#!/bin/sh\n" + replace_all(text, "@LOGS@", shell_quoted(logs().string())));
  fs::permissions(path, fs::perms::owner_all);
}

void ScriptSandbox::add_fake_claude() const {
  add_fake("claude", "printf '%s\\n' \"$@\" >@LOGS@/claude.args\n"
                     "/usr/bin/env >@LOGS@/claude.env\n"
                     "echo 'claude ran'\n"
                     "exit 3\n");
}

void ScriptSandbox::add_download_curl(const fs::path& archive) const {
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
  add_fake("curl", "echo \"$*\" >>@LOGS@/curl.calls\n"
                   "printf 000\n"
                   "exit 7\n");
  add_fake("sleep", "echo \"$*\" >>@LOGS@/sleep.calls\n");
}

void ScriptSandbox::add_fake_litellm() const {
  add_fake("litellm", "printf '%s\\n' \"$@\" >@LOGS@/litellm.args\n"
                      "/usr/bin/env >@LOGS@/litellm.env\n"
                      "echo \"$$ $(/usr/bin/awk '{ print $6 }' /proc/$$/stat)\" "
                      ">@LOGS@/litellm.session\n"
                      "echo 'litellm writes here'\n"
                      "echo 'litellm complains here' >&2\n"
                      ": >@LOGS@/proxy-up\n");
}

fs::path ScriptSandbox::make_uv_archive() const {
  const fs::path staging = root_.path() / "uv-release";
  const fs::path folder = staging / "uv-x86_64-unknown-linux-musl";
  fs::create_directories(folder);
  const std::string logs_quoted = shell_quoted(logs().string());
  write_file(folder / "uv", "#!/bin/sh\n"
                            "echo \"$*\" >>" +
                                logs_quoted +
                                "/uv.calls\n"
                                "case \"$1 $2\" in\n"
                                "'tool list')\n"
                                "  if [ -f " +
                                logs_quoted +
                                "/uv.litellm ]; then\n"
                                "    echo 'litellm v1.70.0'\n"
                                "    echo '- litellm'\n"
                                "  fi ;;\n"
                                "'tool install') : >" +
                                logs_quoted +
                                "/uv.litellm; echo 'Installed 1 executable: litellm' ;;\n"
                                "'tool upgrade') echo 'Updated litellm v1.70.0 -> v1.71.0' ;;\n"
                                "esac\n");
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

CommandRun ScriptSandbox::run(const std::string& command) const {
  SandboxEnvironment environment(*this);
  return run_shell(command);
}

std::vector<std::string> ScriptSandbox::logged(const std::string& name) const {
  const std::string text = read_file(logs() / name);
  return text == "<missing>" ? std::vector<std::string>{} : split_lines(text);
}

SandboxEnvironment::SandboxEnvironment(const ScriptSandbox& sandbox)
    : home_("HOME", sandbox.home().string()), path_("PATH", sandbox.path_value()),
      temporary_("TMPDIR", sandbox.temporary().string()), config_("XDG_CONFIG_HOME", std::nullopt) {
}

} // namespace quenbrix::testing
