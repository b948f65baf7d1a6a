// The starter folders of deploy/ that the settings page sends the user to: their start and
// stop scripts run for real against fake docker, docker-compose, podman, podman-compose and
// curl, in a copy of the folder, with a PATH that holds only the fakes and the few system
// tools the scripts use (so a real Docker or Podman on this machine is never reached).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/test_app.h"

namespace quenbrix::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kDeploy = fs::path(QUENBRIX_REPOSITORY_DIR) / "deploy";

// A file that cannot be opened reads as an empty string. calls() and env_value() rely on this when
// a script has written nothing yet.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the content is on disk before
// permissions are set or a script runs.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Makes one sh word of any text. Nothing can be escaped inside single quotes, so a quote in the
// text closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

struct ScriptRun {
  // Stays -1 when the shell could not be started at all, a value no finished script can return.
  int exit_code = -1;
  std::string output;
};

// A user's computer for one starter: a copy of its folder, fakes and tools, a home.
class StarterSandbox {
public:
  // starter_ is built from root_, so root_ must stay declared before it: members are initialised
  // in the order of their declaration.
  explicit StarterSandbox(const std::string& starter) : starter_(root_.path() / starter) {
    // The scripts write .env beside themselves, so they work on a copy and the repository stays as
    // it was.
    fs::copy(kDeploy / starter, starter_, fs::copy_options::recursive);
    for (const fs::path& folder : {fakes(), tools(), home(), logs()}) {
      fs::create_directories(folder);
    }
    for (const char* tool :
         {"sh", "basename", "dirname", "od", "tr", "sed", "head", "chmod", "cat"}) {
      for (const char* folder : {"/usr/bin", "/bin"}) {
        const fs::path found = fs::path(folder) / tool;
        // The first folder that has the tool wins. The break is needed because creating the same
        // link a second time would throw on systems where both folders hold it.
        if (::access(found.c_str(), X_OK) == 0) {
          fs::create_symlink(found, tools() / tool);
          break;
        }
      }
    }
    // Never waits: the tests' time is not the scripts' business.
    add_fake("sleep", "exit 0\n");
  }

  const fs::path& starter() const { return starter_; }
  fs::path fakes() const { return root_.path() / "fakes"; }
  fs::path tools() const { return root_.path() / "tools"; }
  fs::path home() const { return root_.path() / "home"; }
  fs::path logs() const { return root_.path() / "logs"; }

  // An executable `name` among the fakes; @LOG@ in `body` names the calls log.
  void add_fake(const std::string& name, std::string body) const {
    // body is a private copy, so the caller's text is untouched. The 5 is the length of @LOG@, and
    // the path goes in already quoted, so templates must not put quotes around the mark.
    for (std::size_t at = 0; (at = body.find("@LOG@", at)) != std::string::npos;) {
      body.replace(at, 5, quoted((logs() / "calls").string()));
    }
    write_text(fakes() / name, "#!/bin/sh\n" + body);
    // A newly written file is not executable; this sets mode 0700 so that the shell can run it
    // from PATH.
    fs::permissions(fakes() / name, fs::perms::owner_all);
  }

  // A fake container tool that notes each call with its folder and the variables the
  // starters hand over; `answers` is a case body over "$1 $2" for what it is asked besides.
  void add_container_tool(const std::string& name, const std::string& answers) const {
    // Each call becomes one line of seven fields: tool with arguments, folder, SEARXNG_SECRET,
    // SEARXNG_PORT, LITELLM_MASTER_KEY, NSCALE_API_KEY, LITELLM_PORT. Tests pick them by index
    // through fields(), so the order here must not change alone. An unset variable leaves its
    // field empty. A call that matches none of the answers succeeds, which is how "compose -p ...
    // up -d" gets its exit code 0.
    add_fake(name, "printf '%s|%s|%s|%s|%s|%s|%s\\n' \"$(basename \"$0\") $*\" \"$PWD\" "
                   "\"${SEARXNG_SECRET:-}\" \"${SEARXNG_PORT:-}\" \"${LITELLM_MASTER_KEY:-}\" "
                   "\"${NSCALE_API_KEY:-}\" \"${LITELLM_PORT:-}\" >>@LOG@\n"
                   "case \"$1 $2\" in\n" +
                       answers + "\n*) exit 0 ;;\nesac\n");
  }
  void add_docker(bool service_up, bool compose_plugin) const {
    // A plain "docker info" has no second argument, so the case sees "info " with a trailing
    // space, hence that pattern. Without the plugin only the "compose version" question fails; a
    // "compose -p" call would still succeed, so the log has to show which command was chosen.
    add_container_tool("docker", std::string("'info '*) exit ") + (service_up ? "0" : "1") +
                                     " ;;\n'compose version') exit " +
                                     (compose_plugin ? "0" : "1") + " ;;");
  }
  void add_podman(bool compose_command) const {
    // There is no answer for info, so that question succeeds: this Podman has no service that
    // could be down.
    add_container_tool("podman", std::string("'compose version') exit ") +
                                     (compose_command ? "0" : "1") + " ;;");
  }
  void add_curl(int exit_code) const {
    // The loop leaves the last argument in url, so options are dropped from the log, provided the
    // script passes the address last.
    add_fake("curl", "for a in \"$@\"; do url=\"$a\"; done\n"
                     "echo \"curl $url\" >>@LOG@\nexit " +
                         std::to_string(exit_code) + "\n");
  }

  // Runs the starter's script from another folder, with no terminal on standard input.
  ScriptRun run(const std::string& script, const std::string& variables = "") const {
    // env -i empties the environment, so a key or port set on the developer's machine cannot reach
    // the script. The fakes come first on PATH. variables is inserted unquoted so that the shell
    // splits it into NAME=value words; values with spaces must be quoted by the caller. Starting
    // in the home folder proves that the script finds its own files, and 2>&1 puts error messages
    // into output too.
    const std::string command =
        "cd " + quoted(home().string()) + " && /usr/bin/env -i HOME=" + quoted(home().string()) +
        " PATH=" + quoted(fakes().string() + ":" + tools().string()) + " " + variables + " " +
        quoted((starter_ / script).string()) + " </dev/null 2>&1";
    ScriptRun result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      return result;
    }
    std::array<char, 4096> buffer{};
    // Reads to the end before closing, since a script that fills the pipe would otherwise block or
    // be cut off.
    for (std::size_t got = 0; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
      result.output.append(buffer.data(), got);
    }
    const int status = ::pclose(pipe);
    // A death by signal is reported as shells do it: signal 9 gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

  // The calls the fakes noted, as "tool args|folder|variables…" lines.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(logs() / "calls"));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  // Keeps the order of the log, so index 0 is the first matching call.
  std::vector<std::string> calls_starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : calls()) {
      if (line.starts_with(prefix)) {
        found.push_back(line);
      }
    }
    return found;
  }
  // The fakes append, so without this a second run's calls would follow the first one's. Removing
  // a log that does not exist is no error.
  void forget_calls() const { fs::remove(logs() / "calls"); }

  std::string env_value(const std::string& name) const {
    std::smatch value;
    const std::string text = read_text(starter_ / ".env");
    // The name must start a line, so it cannot match the tail of a longer one; group 2 is the rest
    // of that line. In "A=1\nB=2" asking for B gives "2". A missing file and a missing name both
    // give "".
    return std::regex_search(text, value, std::regex("(^|\\n)" + name + "=([^\\n]*)"))
               ? value[2].str()
               : "";
  }
  unsigned env_mode() const {
    struct stat info {};
    // The mask drops the file type: a regular file's 0100600 becomes 0600. A missing file gives 0,
    // which no test expects.
    return ::stat((starter_ / ".env").c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
  }

private:
  TempDir root_;
  fs::path starter_;
};

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> parts;
  std::istringstream in(line);
  for (std::string part; std::getline(in, part, '|');) {
    parts.push_back(part);
  }
  // getline yields no part after a final separator, so a line whose last variables are unset comes
  // out short. Padding to seven makes indexes 0 to 6 valid for every call line.
  parts.resize(7);
  return parts;
}

// How each way of having containers is driven.
struct ToolCase {
  const char* what;
  // The table below fills these by position, so a flag added or moved here shifts every row. In
  // "Docker with docker-compose" the values true, true, false, true mean installed, service up, no
  // plugin, separate command present.
  bool docker = false, docker_up = false, docker_plugin = false, docker_compose = false;
  bool podman = false, podman_command = false, podman_compose = false;
  const char* compose; // the command the starters run, "" when they stop at once
  const char* hint;    // a line of their message when they stop
};

// The first five rows must start and the last four must stop with their hint. In the row with both
// tools, Docker has its plugin but its service is down, so the starters have to pass over it and
// use podman-compose.
const ToolCase kToolCases[] = {
    {"Docker with its compose plugin", true, true, true, false, false, false, false,
     "docker compose", ""},
    {"Docker with docker-compose", true, true, false, true, false, false, false, "docker-compose",
     ""},
    {"Podman with podman-compose", false, false, false, false, true, false, true, "podman-compose",
     ""},
    {"Podman with its compose command", false, false, false, false, true, true, false,
     "podman compose", ""},
    {"Podman beside a Docker whose service is down", true, false, true, false, true, false, true,
     "podman-compose", ""},
    {"Docker without a compose tool", true, true, false, false, false, false, false, "",
     "sudo apt install docker-compose"},
    {"Podman without a compose tool", false, false, false, false, true, false, false, "",
     "sudo apt install podman-compose"},
    {"Docker whose service is down", true, false, true, false, false, false, false, "",
     "sudo usermod -aG docker \"$USER\""},
    {"neither", false, false, false, false, false, false, false, "",
     "sudo apt install podman podman-compose"},
};

// A false flag leaves the tool off PATH altogether, instead of adding one that fails. docker_up
// and docker_plugin count only when docker is set.
void install_tools(const StarterSandbox& sandbox, const ToolCase& tools) {
  if (tools.docker) {
    sandbox.add_docker(tools.docker_up, tools.docker_plugin);
  }
  if (tools.docker_compose) {
    sandbox.add_container_tool("docker-compose", "");
  }
  if (tools.podman) {
    sandbox.add_podman(tools.podman_command);
  }
  if (tools.podman_compose) {
    sandbox.add_container_tool("podman-compose", "");
  }
}

// folder is the name under deploy/, and project is what the scripts pass to compose with -p, so
// that stopping finds what starting made.
struct Starter {
  const char* folder;
  const char* project;
  const char* variables; // what a first start needs
};

const Starter kStarters[] = {
    {"searxng-local", "quenbrix-searxng", ""},
    {"flux-litellm", "quenbrix-flux-litellm", "NSCALE_API_KEY=nscale-test-key"},
};

TEST(DeployStarters, StartAndStopWithWhicheverContainerToolIsThere) {
  for (const Starter& starter : kStarters) {
    for (const ToolCase& tools : kToolCases) {
      SCOPED_TRACE(std::string(starter.folder) + ", " + tools.what);
      // A new sandbox for each of the 18 pairs, so no .env or call log carries over from the pair
      // before.
      StarterSandbox sandbox(starter.folder);
      install_tools(sandbox, tools);
      sandbox.add_curl(0);
      const ScriptRun started = sandbox.run("start.sh", starter.variables);
      const std::string compose = tools.compose;
      if (compose.empty()) {
        EXPECT_NE(started.exit_code, 0) << started.output;
        EXPECT_NE(started.output.find(tools.hint), std::string::npos) << started.output;
        // Questions such as "docker info" may be logged here; only an attempt to start containers
        // is wrong.
        for (const std::string& call : sandbox.calls()) {
          EXPECT_EQ(call.find(" up"), std::string::npos) << call;
        }
        continue;
      }
      ASSERT_EQ(started.exit_code, 0) << started.output;
      const std::string up = compose + " -p " + starter.project + " up -d";
      // The closing "|" ends the first field, so "up -d" must be the last of the arguments, not
      // just the beginning of longer ones.
      const std::vector<std::string> ups = sandbox.calls_starting(up + "|");
      ASSERT_EQ(ups.size(), 1u) << started.output;
      EXPECT_EQ(fields(ups[0])[1], sandbox.starter().string()) << "run in the starter's folder";

      sandbox.forget_calls();
      // Given no variables, even for flux-litellm: stopping must work without the key that the
      // first start needed.
      const ScriptRun stopped = sandbox.run("stop.sh");
      ASSERT_EQ(stopped.exit_code, 0) << stopped.output;
      EXPECT_EQ(sandbox.calls_starting(compose + " -p " + starter.project + " down|").size(), 1u)
          << stopped.output;
    }
  }
}

TEST(DeployStarters, LocalSearchMakesItsSecretOnceKeepsItPrivateAndWaitsForJsonAnswers) {
  StarterSandbox sandbox("searxng-local");
  sandbox.add_docker(true, true);
  sandbox.add_curl(0);
  const ScriptRun first = sandbox.run("start.sh");
  ASSERT_EQ(first.exit_code, 0) << first.output;
  const std::string secret = sandbox.env_value("SEARXNG_SECRET");
  // 64 hexadecimal digits are 32 bytes.
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
  EXPECT_EQ(sandbox.env_mode(), 0600u);
  // The prefix with -p skips the "compose version" question, so index 0 is the call that starts
  // the containers.
  const std::vector<std::string> up = fields(sandbox.calls_starting("docker compose -p")[0]);
  EXPECT_EQ(up[2], secret) << "compose gets the secret";
  EXPECT_EQ(up[3], "8888");
  EXPECT_EQ(sandbox.calls_starting("curl ")[0],
            "curl http://127.0.0.1:8888/search?q=quenbrix&format=json");
  EXPECT_NE(first.output.find("SearXNG runs at http://localhost:8888."), std::string::npos);
  EXPECT_EQ(first.output.find(secret), std::string::npos) << "the secret is never shown";

  sandbox.forget_calls();
  // Runs in the same sandbox, so the .env of the first start is there. The port given for this run
  // must reach both compose and the address that is polled.
  const ScriptRun again = sandbox.run("start.sh", "SEARXNG_PORT=8899");
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(sandbox.env_value("SEARXNG_SECRET"), secret) << "the first secret stays";
  EXPECT_EQ(fields(sandbox.calls_starting("docker compose -p")[0])[3], "8899");
  EXPECT_EQ(sandbox.calls_starting("curl ")[0],
            "curl http://127.0.0.1:8899/search?q=quenbrix&format=json");
}

TEST(DeployStarters, LocalSearchThatNeverAnswersEndsWithWhereToLook) {
  StarterSandbox sandbox("searxng-local");
  sandbox.add_docker(true, true);
  // 7 is curl's code for a failed connection, so each poll looks like a server that is not up yet.
  sandbox.add_curl(7);
  const ScriptRun started = sandbox.run("start.sh");
  EXPECT_EQ(started.exit_code, 1) << started.output;
  EXPECT_NE(started.output.find("SearXNG did not answer at http://localhost:8888. Its log: docker "
                                "compose -p quenbrix-searxng logs"),
            std::string::npos)
      << started.output;
  // The script gives up after 90 tries; the fake sleep lets them pass at once.
  EXPECT_EQ(sandbox.calls_starting("curl ").size(), 90u);
}

TEST(DeployStarters, ImageProxyKeepsTheProviderKeyAndMakesItsOwnToken) {
  StarterSandbox sandbox("flux-litellm");
  sandbox.add_docker(true, true);
  sandbox.add_curl(0);
  const ScriptRun first = sandbox.run("start.sh", "NSCALE_API_KEY=nscale-test-key");
  ASSERT_EQ(first.exit_code, 0) << first.output;
  const std::string token = sandbox.env_value("LITELLM_MASTER_KEY");
  EXPECT_TRUE(std::regex_match(token, std::regex("sk-[0-9a-f]{64}"))) << token;
  EXPECT_EQ(sandbox.env_value("NSCALE_API_KEY"), "nscale-test-key");
  EXPECT_EQ(sandbox.env_mode(), 0600u);
  const std::vector<std::string> up = fields(sandbox.calls_starting("docker compose -p")[0]);
  EXPECT_EQ(up[4], token);
  EXPECT_EQ(up[5], "nscale-test-key");
  EXPECT_EQ(up[6], "4000");
  EXPECT_EQ(sandbox.calls_starting("curl ")[0], "curl http://127.0.0.1:4000/health/liveliness");
  EXPECT_NE(first.output.find("Image endpoint URL: http://localhost:4000/v1/images/generations"),
            std::string::npos)
      << first.output;
  EXPECT_EQ(first.output.find(token), std::string::npos) << "the token is never shown";
  EXPECT_EQ(first.output.find("nscale-test-key"), std::string::npos);

  // Later starts need no key in the environment.
  sandbox.forget_calls();
  const ScriptRun again = sandbox.run("start.sh");
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(sandbox.env_value("LITELLM_MASTER_KEY"), token);
  // The environment was emptied for this run, so the key can only have come from the .env that the
  // first start wrote.
  EXPECT_EQ(fields(sandbox.calls_starting("docker compose -p")[0])[5], "nscale-test-key");
}

TEST(DeployStarters, ImageProxyWithoutAProviderKeyStartsNothing) {
  StarterSandbox sandbox("flux-litellm");
  sandbox.add_docker(true, true);
  sandbox.add_curl(0);
  const ScriptRun started = sandbox.run("start.sh");
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_NE(started.output.find("No Nscale API key"), std::string::npos) << started.output;
  // The script may already have asked which tool is there, so only calls that name a project are
  // ruled out.
  EXPECT_TRUE(sandbox.calls_starting("docker compose -p").empty());
}

TEST(DeployStarters, EachFolderIsWholeAndItsScriptsCanBeRun) {
  const std::string shared = read_text(kDeploy / "searxng-local/container-compose.sh");
  // A missing file reads as "", and two missing copies would compare equal below, so the reference
  // must have content.
  ASSERT_FALSE(shared.empty());
  for (const Starter& starter : kStarters) {
    const fs::path folder = kDeploy / starter.folder;
    // Each folder carries its own copy, so that it works when taken alone. A change to one copy
    // must be made in the others as well.
    EXPECT_EQ(read_text(folder / "container-compose.sh"), shared) << starter.folder;
    for (const char* file : {"README.md", "compose.yaml", ".gitignore"}) {
      EXPECT_TRUE(fs::is_regular_file(folder / file)) << folder / file;
    }
    // Both line breaks are part of the match, so .env needs a line of its own that is neither the
    // first nor an unterminated last one.
    EXPECT_NE(read_text(folder / ".gitignore").find("\n.env\n"), std::string::npos);
    for (const char* script : {"start.sh", "stop.sh"}) {
      // run() and the user start the scripts by path, not through sh, so the executable bit
      // matters.
      EXPECT_EQ(::access((folder / script).c_str(), X_OK), 0) << folder / script;
    }
  }
  // The local search answers in JSON, on this computer only.
  const std::string settings = read_text(kDeploy / "searxng-local/settings.yml");
  // Indentation may vary, but html and json must be the first two formats, in this order.
  EXPECT_TRUE(
      std::regex_search(settings, std::regex("formats:\\s*\\n\\s*- html\\s*\\n\\s*- json")));
  EXPECT_NE(read_text(kDeploy / "searxng-local/compose.yaml")
                .find("\"127.0.0.1:${SEARXNG_PORT:-8888}:8080\""),
            std::string::npos);
  EXPECT_NE(read_text(kDeploy / "flux-litellm/compose.yaml")
                .find("\"127.0.0.1:${LITELLM_PORT:-4000}:4000\""),
            std::string::npos);
}

} // namespace
} // namespace quenbrix::testing
