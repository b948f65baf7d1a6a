// The carried installer, run by the program's own runner under dash and bash with a fresh
// HOME, fake claude, uv and curl, and the real keyring of a private session.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "glm/chat_endpoint.h"
#include "launcher/install_command.h"
#include "launcher/launcher_scripts.h"
#include "script_sandbox.h"
#include "secret_service_store.h"
#include "secrets/secrets.h"
#include "support/recording_channel.h"
#include "support/test_app.h"

namespace quenbrix::testing {
namespace {

// Compared with the last entry of the fake curl's argument log, so the script must pass the
// address as curl's final argument. A change of the uv release in the script has to be repeated
// here.
constexpr const char* kPinnedUrl =
    "https://github.com/astral-sh/uv/releases/download/0.6.14/uv-x86_64-unknown-linux-musl.tar.gz";

// The whole expected litellm.yaml, compared byte for byte, comments and blank lines included. The
// api_base line takes its address from the program's own constant, so the test fails if the
// script's copy of that address drifts from it.
const std::string kLiteLlmConfig =
    "# LiteLLM configuration of dudavi-zuz, rewritten by its installer at every run.\n"
    "# The Scaleway key is never written to this file: LiteLLM reads it from the environment\n"
    "# variable SCW_SECRET_KEY, which the dudavi-zuz launcher sets for the proxy alone.\n"
    "model_list:\n"
    "  - model_name: \"glm-5.2\"\n"
    "    litellm_params:\n"
    "      model: \"openai/glm-5.2\"\n"
    "      api_base: \"" +
    std::string(glm::kScalewayApiBase) +
    "\"\n"
    "      api_key: \"os.environ/SCW_SECRET_KEY\"\n"
    "      drop_params: true\n"
    "\n"
    "general_settings:\n"
    "  master_key: \"os.environ/DUDAVI_ZUZ_PROXY_KEY\"\n";

// The leading newline leaves a blank line between the user's text and the block, and makes a newly
// created file start with an empty line. The colons around $PATH make the pattern match whole
// entries: with $HOME/.local/bin-old alone on the PATH the folder is still added, while a shell
// that reads the block twice adds it once.
const std::string kProfileBlock =
    "\n"
    "# Added by the dudavi-zuz installer: the launcher's folder on the PATH.\n"
    "if [ -d \"$HOME/.local/bin\" ]; then\n"
    "  case \":$PATH:\" in\n"
    "  *\":$HOME/.local/bin:\"*) ;;\n"
    "  *) PATH=\"$HOME/.local/bin:$PATH\" ;;\n"
    "  esac\n"
    "fi\n";

// environment.d files hold plain assignments, not shell code, so unlike the profile block this
// text cannot test whether the folder is already on the PATH.
const std::string kEnvironmentFile =
    "# Added by the dudavi-zuz installer: the launcher's folder on your desktop session's PATH.\n"
    "PATH=$HOME/.local/bin:$PATH\n";

// Expected after the PATH step while the session that runs the installer lacks the folder, even on
// a second run whose new shells already find it.
const std::string kLogOutLine =
    "    Programs started from your desktop find it once you log out and back in.";

// Puts the folder on the PATH once it exists, in other words than the installer's block. Tests use
// it to show that such a profile is left as it is.
const std::string kDebianProfileSnippet =
    "# set PATH so it includes user's private bin if it exists\n"
    "if [ -d \"$HOME/.local/bin\" ] ; then\n"
    "    PATH=\"$HOME/.local/bin:$PATH\"\n"
    "fi\n";

// The line printed after `title`, or "<none>".
std::string line_after(const std::vector<std::string>& lines, const std::string& title) {
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == title) {
      return lines[i + 1];
    }
  }
  return "<none>";
}

// Exactly 64 lowercase hex digits, that is 32 bytes. A trailing newline makes 65 characters and
// fails, so this also checks that a generated key file ends without one.
bool is_hex_key(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Gives each test its own sandbox with a fake claude, a curl that delivers the fake uv archive,
// and an empty credential entry. The credential store is global to the process and its keyring
// lies outside the sandbox, so both have to be cleared by hand around each test.
class InstallerScript : public ::testing::Test {
protected:
  // The store is installed first because credential_store() is what the next line deletes through.
  // The delete drops an item an earlier test may have left, which would turn the expected "no
  // credential" warning into an OK line; its result is ignored because usually there is nothing to
  // delete.
  void SetUp() override {
    install_credential_store(make_secret_service_store());
    (void)credential_store()->delete_entry(kSecretsUser);
    sandbox.add_fake_claude();
    sandbox.add_download_curl(archive);
  }
  // The entry is deleted while the store is still installed; after the reset to nullptr there
  // would be nothing to delete it through.
  void TearDown() override {
    (void)credential_store()->delete_entry(kSecretsUser);
    install_credential_store(nullptr);
  }

  using Outcome = InstallerOutcome;
  // The installer through the program's runner; a run that never ends fails the test.
  Outcome install(const std::string& script, const std::string& interpreter = "/bin/sh") {
    // The promise is shared with the thread, so it stays alive until set_value has returned, even
    // if this function has already gone on. A detached thread is used because the future of
    // std::async would block in its destructor and defeat the time limit.
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> outcome = promise->get_future();
    std::thread([promise, this, script, interpreter] {
      promise->set_value(run_installer(sandbox, script, interpreter));
    }).detach();
    // Generous: the run takes well under a second.
    if (outcome.wait_for(std::chrono::minutes(4)) != std::future_status::ready) {
      // Aborting, rather than returning a failure, is needed because the detached thread still
      // uses this fixture's sandbox; the next step of the test run would destroy it under the
      // thread.
      ADD_FAILURE() << "the installer never ended";
      std::abort();
    }
    return outcome.get();
  }
  // Puts the digest of the fake archive in place of the pinned one, so the script's checksum test
  // runs for real and passes. Tests of the mismatch use the unchanged script instead.
  Outcome install() { return install(installer_with_uv_digest(sha256_of(archive))); }

  // The end of a run that finds the saved key. The last five lines, from the blank one before
  // "Done.", are also what tests count back over when they pick out the credential step with end()
  // - 5.
  std::vector<std::string> ending_lines() const {
    return {"",
            "> Checking the Pennork credential",
            "  OK Pennork credential found (the launcher reads your Scaleway key from it)",
            "",
            "Done. Open a NEW terminal and start a GLM-5.2 Claude Code session with:",
            "    dudavi-zuz",
            "",
            "Your normal 'claude' command is unchanged."};
  }

  // The full output of a first run with a key saved and neither uv nor LiteLLM present. The
  // second-run test edits this list by index, so adding or moving a line here means adjusting
  // those indexes too.
  std::vector<std::string> first_run_lines() const {
    const std::string home = sandbox.home().string();
    std::vector<std::string> lines = {
        "Setting up dudavi-zuz (Claude Code -> LiteLLM -> Scaleway GLM-5.2)",
        "",
        "> Checking prerequisites",
        "  OK Claude Code found: " + (sandbox.fake_bin() / "claude").string(),
        "  - Installing uv...",
        "  OK uv found: " + home + "/.local/bin/uv",
        "",
        "> Installing the LiteLLM proxy",
        "Installed 1 executable: litellm",
        "  OK LiteLLM ready",
        "",
        "> Writing configuration to " + home + "/.config/dudavi-zuz",
        "  OK litellm.yaml + local proxy key written",
        "",
        "> Installing the launcher",
        "  OK Launcher installed",
        "",
        "> Ensuring " + home + "/.local/bin is on your PATH",
        "  OK Added " + home + "/.local/bin to your PATH (open a new terminal to pick it up)",
        kLogOutLine};
    // The closing lines are appended rather than listed, so the position of the lines above them
    // does not depend on how the run ends.
    for (const std::string& line : ending_lines()) {
      lines.push_back(line);
    }
    return lines;
  }

  // What a new shell of this kind says `command -v dudavi-zuz` is, with the sandbox's PATH.
  std::string found_by(const std::string& shell) const {
    // Standard error is dropped because an interactive bash without a terminal complains there
    // about job control. When the shell does not find the launcher, command -v prints nothing, and
    // the comparison with launcher_line() fails on an empty string.
    return sandbox.run("{ " + shell + " 'command -v dudavi-zuz' 2>/dev/null; }").output;
  }
  // Ends in a newline because the output of command -v is compared untrimmed.
  std::string launcher_line() const { return (sandbox.bin_dir() / "dudavi-zuz").string() + "\n"; }

  // Looks the step up by its title, not by index, so it works for runs that printed more or fewer
  // lines before it. It gives the first line of the step and leaves out a log-out line after it.
  std::string path_step_line(const Outcome& outcome) const {
    return line_after(outcome.lines,
                      "> Ensuring " + sandbox.bin_dir().string() + " is on your PATH");
  }

  // A HOME with nothing in it but what `prepare` makes.
  void fresh_home(const std::function<void(const fs::path&)>& prepare = nullptr) {
    // The uv, launcher, configuration and proxy key of the previous pass all live under HOME, so
    // removing it makes the next install() a first run again within the same test.
    fs::remove_all(sandbox.home());
    fs::create_directories(sandbox.home());
    // An empty std::function tests false; calling it would throw std::bad_function_call.
    if (prepare) {
      prepare(sandbox.home());
    }
  }

  // Must stay declared before archive: members are initialised in declaration order, and the
  // archive is made by this sandbox.
  ScriptSandbox sandbox;
  fs::path archive = sandbox.make_uv_archive();
};

// The parameter is the path of the shell that interprets the installer, so the same expectations
// hold for a plain POSIX shell and for bash.
class InstallerScriptShells : public InstallerScript,
                              public ::testing::WithParamInterface<std::string> {};

// The second run uses the HOME the first one left, so it shows which results are kept (proxy key,
// start-up files) and which step changes from installing to upgrading.
TEST_P(InstallerScriptShells, AFirstRunSetsEverythingUpAndASecondChangesNothingItKept) {
  // With a key saved, the credential step prints the OK line that ending_lines() expects.
  Secrets secrets;
  secrets.scaleway_api_key = "scw-installer-key";
  ASSERT_TRUE(save_secrets(secrets));

  Outcome first = install(installer_with_uv_digest(sha256_of(archive)), GetParam());
  ASSERT_TRUE(first.exit_code) << first.exit_code.error();
  EXPECT_EQ(*first.exit_code, 0);
  EXPECT_EQ(first.lines, first_run_lines());

  EXPECT_EQ(sandbox.logged("curl.args").back(), kPinnedUrl);
  // The installer asks uv for its tools before choosing between install and upgrade. The list is
  // compared whole, so an extra uv call fails the test as well.
  EXPECT_EQ(sandbox.logged("uv.calls"),
            (std::vector<std::string>{"tool list", "tool install litellm[proxy]"}));
  EXPECT_EQ(mode_of(sandbox.bin_dir() / "uv"), "755");
  EXPECT_EQ(mode_of(sandbox.bin_dir() / "uvx"), "755");
  // Only the programs of the archive belong in the user's folder; unpacking straight into it could
  // leave other files there.
  EXPECT_FALSE(fs::exists(sandbox.bin_dir() / "README.md"));
  EXPECT_TRUE(fs::is_empty(sandbox.temporary())) << "the download folder is left behind";

  EXPECT_EQ(mode_of(sandbox.config_dir()), "700");
  EXPECT_EQ(read_file(sandbox.config_dir() / "litellm.yaml"), kLiteLlmConfig);
  const std::string proxy_key = read_file(sandbox.config_dir() / "proxy-key");
  EXPECT_TRUE(is_hex_key(proxy_key)) << proxy_key;
  EXPECT_EQ(mode_of(sandbox.config_dir() / "proxy-key"), "600");
  EXPECT_EQ(read_file(sandbox.bin_dir() / "dudavi-zuz"), launcher::launcher_script());
  EXPECT_EQ(mode_of(sandbox.bin_dir() / "dudavi-zuz"), "755");
  EXPECT_EQ(read_file(sandbox.home() / ".profile"), kProfileBlock);
  EXPECT_EQ(read_file(sandbox.home() / ".bashrc"), kProfileBlock);
  // Creating this file would make a login bash read it instead of ~/.profile and lose whatever the
  // user has there.
  EXPECT_FALSE(fs::exists(sandbox.home() / ".bash_profile"));
  EXPECT_EQ(read_file(sandbox.home() / ".config/environment.d/60-dudavi-zuz.conf"),
            kEnvironmentFile);
  // Three kinds of shell are asked because they start from different files: an interactive bash
  // reads ~/.bashrc, a login bash prefers ~/.bash_profile when there is one, and a login sh reads
  // ~/.profile.
  EXPECT_EQ(found_by("bash -ic"), launcher_line());
  EXPECT_EQ(found_by("bash -lc"), launcher_line());
  EXPECT_EQ(found_by("sh -lc"), launcher_line());
  // Exactly litellm.yaml and proxy-key. A leftover "proxy-key.new.<pid>" would make three.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(sandbox.config_dir()), {}).size(), 2u);
  // curl obeys -q only as its very first argument, so its position is checked and not just its
  // presence.
  EXPECT_EQ(sandbox.logged("curl.args").front(), "-q") << "curl reads a ~/.curlrc";

  Outcome second = install(installer_with_uv_digest(sha256_of(archive)), GetParam());
  ASSERT_TRUE(second.exit_code) << second.exit_code.error();
  EXPECT_EQ(*second.exit_code, 0);
  // The second run's output is derived from the first. Erasing index 4, the "Installing uv..."
  // line, moves what follows up by one: the uv result goes from 8 to 7 and the PATH result from 18
  // to 17. The log-out line stays, because this session's own PATH still lacks the folder.
  std::vector<std::string> expected = first_run_lines();
  expected.erase(expected.begin() + 4); // uv is there now
  expected[7] = "Updated litellm v1.70.0 -> v1.71.0";
  expected[17] = "  OK " + sandbox.bin_dir().string() + " already on PATH";
  EXPECT_EQ(second.lines, expected);
  // A new key here would no longer match the one a proxy that is already running was started with.
  EXPECT_EQ(read_file(sandbox.config_dir() / "proxy-key"), proxy_key);
  EXPECT_EQ(read_file(sandbox.home() / ".profile"), kProfileBlock);
  EXPECT_EQ(read_file(sandbox.home() / ".bashrc"), kProfileBlock);
  EXPECT_EQ(sandbox.logged("uv.calls").back(), "tool upgrade litellm");
}

// GoogleTest allows no slashes in test names, so "/bin/dash" is shortened to "dash".
INSTANTIATE_TEST_SUITE_P(Shells, InstallerScriptShells, ::testing::Values("/bin/dash", "/bin/bash"),
                         [](const auto& info) { return fs::path(info.param).filename().string(); });

// Claude is checked before anything is fetched or written, so a failed prerequisite leaves HOME
// empty and curl uncalled.
TEST_F(InstallerScript, WithoutClaudeItStopsWithTheHintAndWritesNothing) {
  fs::remove(sandbox.fake_bin() / "claude");
  const Outcome outcome = install();
  ASSERT_TRUE(outcome.exit_code) << outcome.exit_code.error();
  EXPECT_EQ(*outcome.exit_code, 1);
  EXPECT_EQ(outcome.lines,
            (std::vector<std::string>{
                "Setting up dudavi-zuz (Claude Code -> LiteLLM -> Scaleway GLM-5.2)", "",
                "> Checking prerequisites", "",
                "  X Claude Code is required but was not found on your PATH.", "",
                "    Install it, then re-run this installer:",
                "        npm install -g @anthropic-ai/claude-code", "",
                "    (Claude Code needs Node.js 18 or newer: https://nodejs.org/)", ""}));
  EXPECT_TRUE(fs::is_empty(sandbox.home())) << "the installer wrote into HOME";
  EXPECT_TRUE(sandbox.logged("curl.args").empty());
}

TEST_F(InstallerScript, AnArchiveThatDoesNotMatchThePinnedDigestIsNeverUnpacked) {
  // The shipped script itself: the fake archive is not the pinned release.
  const Outcome outcome = install(std::string(launcher::installer_script()));
  ASSERT_TRUE(outcome.exit_code) << outcome.exit_code.error();
  EXPECT_EQ(*outcome.exit_code, 1);
  ASSERT_FALSE(outcome.lines.empty());
  // The message names both digests, and the pinned one comes from kPinnedUvDigest, so the test
  // also notices when that constant and the script disagree.
  EXPECT_EQ(outcome.lines.back(),
            "  X The uv download does not match its pinned SHA-256 (expected " +
                std::string(kPinnedUvDigest) + ", got " + sha256_of(archive) +
                "); nothing was installed.");
  // Neither folder may exist: the digest has to be compared before the installer creates anything
  // in HOME, not just before it unpacks.
  EXPECT_FALSE(fs::exists(sandbox.bin_dir()));
  EXPECT_FALSE(fs::exists(sandbox.config_dir()));
  EXPECT_TRUE(fs::is_empty(sandbox.temporary()));
}

TEST_F(InstallerScript, OnAnotherArchitectureItAsksForUvFirst) {
  // The fake answers aarch64 whatever its arguments are, and the script sees it in place of the
  // real uname.
  sandbox.add_fake("uname", "echo aarch64\n");
  const Outcome outcome = install();
  ASSERT_TRUE(outcome.exit_code) << outcome.exit_code.error();
  EXPECT_EQ(*outcome.exit_code, 1);
  ASSERT_GE(outcome.lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(outcome.lines.end() - 3, outcome.lines.end()),
            (std::vector<std::string>{
                "  - Installing uv...",
                "  X uv is required. On this machine (aarch64) install it first from",
                "    https://docs.astral.sh/uv/ and then re-run this installer."}));
  // The pinned address is an x86_64 build, so on another machine nothing should be downloaded at
  // all.
  EXPECT_TRUE(sandbox.logged("curl.args").empty());
  EXPECT_FALSE(fs::exists(sandbox.config_dir()));
}

TEST_F(InstallerScript, OnAHomeMadeFromDebiansSkelNewTerminalsAndLoginsFindTheLauncher) {
  if (!fs::exists("/etc/skel/.profile") || !fs::exists("/etc/skel/.bashrc")) {
    GTEST_SKIP() << "this machine has no Debian /etc/skel";
  }
  fresh_home([](const fs::path& home) {
    fs::copy("/etc/skel", home, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  });
  // Read from /etc/skel before the run, as the reference for what the installer may append to but
  // not rewrite.
  const std::string skel_profile = read_file("/etc/skel/.profile");
  const std::string skel_bashrc = read_file("/etc/skel/.bashrc");
  const Outcome outcome = install();
  ASSERT_TRUE(outcome.exit_code) << outcome.exit_code.error();
  EXPECT_EQ(*outcome.exit_code, 0) << ::testing::PrintToString(outcome.lines);
  EXPECT_EQ(found_by("bash -ic"), launcher_line());
  EXPECT_EQ(found_by("bash -lc"), launcher_line());
  EXPECT_EQ(found_by("sh -lc"), launcher_line());
  // The stock ~/.profile adds the folder once it exists; only ~/.bashrc needed the lines.
  EXPECT_EQ(read_file(sandbox.home() / ".profile"), skel_profile);
  EXPECT_EQ(read_file(sandbox.home() / ".bashrc"), skel_bashrc + kProfileBlock);
  EXPECT_EQ(path_step_line(outcome), "  OK Added " + sandbox.bin_dir().string() +
                                         " to your PATH (open a new terminal to pick it up)");

  // The desktop session reads environment.d where systemd's generator is there to ask.
  const fs::path generator =
      "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";
  if (fs::exists(generator)) {
    // env -i leaves the generator nothing but this HOME and PATH, so the expected value can be
    // written out in full: the folder, then the /usr/bin:/bin passed in here.
    const CommandRun session = sandbox.run("env -i HOME=" + shell_quoted(sandbox.home().string()) +
                                           " PATH=/usr/bin:/bin " + generator.string());
    EXPECT_NE(session.output.find("PATH=" + sandbox.bin_dir().string() + ":/usr/bin:/bin\n"),
              std::string::npos)
        << session.output;
  }

  // The interactive shell now finds the launcher through the lines of the first run, so a second
  // run must report that and append nothing.
  const Outcome again = install();
  ASSERT_TRUE(again.exit_code);
  EXPECT_EQ(path_step_line(again), "  OK " + sandbox.bin_dir().string() + " already on PATH");
  EXPECT_EQ(read_file(sandbox.home() / ".bashrc"), skel_bashrc + kProfileBlock) << "added twice";
}

// Each case gives the start-up files before a run and what they must hold after it. Searching the
// files for the folder's name would go wrong in the first case, where it stands only in a comment
// and an alias, and in the second, where a correct ~/.profile is not the file a login bash reads.
TEST_F(InstallerScript, NewShellsAreAskedRatherThanTheFilesRead) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;    // before
    std::map<std::string, std::string> expected; // after; a file not named is not made
  };
  // In the first case the profile lacks a final newline. The expected text ends that line before
  // the block, whose own leading newline then gives the blank line. In the second, ~/.profile
  // stays unchanged because it already serves sh -l, while ~/.bash_profile and ~/.bashrc each get
  // the block. In the last two, new shells already find the folder, so no file changes, whether
  // the lines are the user's or an earlier run's.
  const std::vector<Case> cases = {
      {"the folder named only in a comment and an alias",
       {{".profile", "umask 022\n  # PATH=$HOME/.local/bin:$PATH\nalias lb='ls ~/.local/bin'"}},
       {{".profile", "umask 022\n  # PATH=$HOME/.local/bin:$PATH\nalias lb='ls ~/.local/bin'\n" +
                         kProfileBlock},
        {".bashrc", kProfileBlock}}},
      {"a ~/.bash_profile, which a login bash reads instead",
       {{".profile", kDebianProfileSnippet}, {".bash_profile", "# mine\n"}},
       {{".profile", kDebianProfileSnippet},
        {".bash_profile", "# mine\n" + kProfileBlock},
        {".bashrc", kProfileBlock}}},
      {"profiles that put the folder on the PATH",
       {{".profile", "export PATH=~/.local/bin:$PATH\n"},
        {".bashrc", "PATH=\"${HOME}/.local/bin:${PATH}\""}},
       {{".profile", "export PATH=~/.local/bin:$PATH\n"},
        {".bashrc", "PATH=\"${HOME}/.local/bin:${PATH}\""}}},
      {"the lines of an earlier run",
       {{".profile", kProfileBlock}, {".bashrc", "# mine\n" + kProfileBlock}},
       {{".profile", kProfileBlock}, {".bashrc", "# mine\n" + kProfileBlock}}},
  };
  for (const Case& c : cases) {
    fresh_home([&](const fs::path& home) {
      for (const auto& [name, text] : c.files) {
        write_file(home / name, text);
      }
    });
    const Outcome outcome = install();
    ASSERT_TRUE(outcome.exit_code) << c.name;
    EXPECT_EQ(*outcome.exit_code, 0) << c.name << ::testing::PrintToString(outcome.lines);
    // All four names are checked in every case, so a file the case does not expect, such as a
    // ~/.bash_login, must be absent; read_file gives "<missing>" for it.
    for (const char* name : {".profile", ".bash_profile", ".bash_login", ".bashrc"}) {
      const auto expected = c.expected.find(name);
      EXPECT_EQ(read_file(sandbox.home() / name),
                expected == c.expected.end() ? "<missing>" : expected->second)
          << c.name << ": " << name;
    }
    // Correct file contents are not enough: the shells themselves have to find the launcher, in
    // every case.
    EXPECT_EQ(found_by("bash -ic"), launcher_line()) << c.name;
    EXPECT_EQ(found_by("bash -lc"), launcher_line()) << c.name;
    EXPECT_EQ(found_by("sh -lc"), launcher_line()) << c.name;
  }
}

TEST_F(InstallerScript, ASessionWhosePathHasTheFolderNeedsNoLoggingOut) {
  // The folder goes in front of the sandbox's normal PATH, as in a desktop session started after
  // an earlier install.
  const std::string path = sandbox.bin_dir().string() + ":" + sandbox.path_value();
  write_file(sandbox.home() / ".profile", kDebianProfileSnippet);
  auto channel = std::make_shared<RecordingChannel>();
  // Starts as a failure because the value is assigned in the inner block and checked after it,
  // once the environment is restored.
  Result<int> code = fail("not run");
  {
    SandboxEnvironment environment(sandbox);
    // Declared after the sandbox's environment so that this PATH is the one in force, and undone
    // before it, in reverse order of declaration.
    ScopedEnv with_folder("PATH", path);
    // Calls the runner directly because install() gives no way to pass another PATH. This runs on
    // the test's own thread, without the time limit of install().
    code =
        launcher::run_dudavi_zuz_installer(channel, installer_with_uv_digest(sha256_of(archive)));
  }
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  std::vector<std::string> lines;
  for (const std::string& message : channel->messages()) {
    // The runner sends each line of output as one JSON string, so it is parsed back before
    // comparing with plain text.
    lines.push_back(json::Json::parse(message).get<std::string>());
  }
  EXPECT_EQ(line_after(lines, "> Ensuring " + sandbox.bin_dir().string() + " is on your PATH"),
            "  OK " + sandbox.bin_dir().string() + " already on PATH");
  EXPECT_EQ(std::find(lines.begin(), lines.end(), kLogOutLine), lines.end());
  // New terminals inherit the session's PATH, so neither ~/.bashrc nor an environment.d file has a
  // reason to be made.
  EXPECT_FALSE(fs::exists(sandbox.home() / ".bashrc"));
  EXPECT_FALSE(fs::exists(sandbox.home() / ".config/environment.d"));
}

// A start-up file the installer cannot append to must end the run with status 1 and a last line
// that gives its path and the reason.
TEST_F(InstallerScript, AStartUpFileThatIsNoRegularFileStopsThePathStepNamingIt) {
  struct Case {
    std::string name;
    std::string why;
    std::function<void(const fs::path&)> make;
  };
  // The pipes matter most: opening a FIFO blocks until the other end is opened, so the type must
  // be checked before the file is read, or the run hangs. "gone" is never created, which leaves
  // the link dangling. An ASSERT inside these lambdas leaves only the lambda, not the test.
  const std::vector<Case> cases = {
      {".profile", "it is a folder", [](const fs::path& file) { fs::create_directory(file); }},
      {".profile", "it is a link to a file that does not exist",
       [](const fs::path& file) { fs::create_symlink(file.parent_path() / "gone", file); }},
      {".profile", "it is not a regular file",
       [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {".bashrc", "it is not a regular file",
       [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {".bash_profile", "it is a folder", [](const fs::path& file) { fs::create_directory(file); }},
  };
  for (const Case& c : cases) {
    fresh_home([&](const fs::path& home) { c.make(home / c.name); });
    const Outcome outcome = install();
    ASSERT_TRUE(outcome.exit_code) << c.name;
    EXPECT_EQ(*outcome.exit_code, 1) << c.name;
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_EQ(outcome.lines.back(), "  X Could not add " + sandbox.bin_dir().string() +
                                        " to the PATH in " + (sandbox.home() / c.name).string() +
                                        ": " + c.why + "; fix it and re-run this installer.")
        << ::testing::PrintToString(outcome.lines);
  }
}

TEST_F(InstallerScript, AStartUpFileThatWaitsEndsThePathStepNamingItAndLeavesNoShell) {
  // The shell meant to wait (named in logs/waiting-shell) gets shorter limits than the
  // installer's own, ended as the installer asks: TERM, and KILL when it asks; the other
  // shells keep the installer's limits.
  sandbox.add_fake("timeout", "kill_after=''\n"
                              "if [ \"$1\" = -k ]; then kill_after=\"-k $2\"; shift 2; fi\n"
                              "limit=$1\n"
                              "shift\n"
                              "case \" $* \" in *\"/$(cat @LOGS@/waiting-shell) \"*)\n"
                              "  limit=10\n"
                              "  [ -z \"$kill_after\" ] || kill_after='-k 2' ;;\n"
                              "esac\n"
                              "exec " +
                                  shell_quoted((sandbox.tools() / "timeout").string()) +
                                  " $kill_after $limit \"$@\"\n");
  struct Case {
    std::string file;
    std::string reader; // the shell that reads it, with its flag
    std::string shell;
  };
  // A wait of the shell itself: an interactive bash ignores TERM.
  const std::vector<Case> cases = {{".bashrc", "bash -i", "a new terminal"},
                                   {".profile", "sh -l", "a new login shell"}};
  for (const Case& c : cases) {
    fresh_home([&](const fs::path& home) {
      // Nothing ever opens this pipe for writing, so the shell blocks while opening it for the
      // read and never gets past its start-up file.
      ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0600), 0);
      write_file(home / c.file, "read line <\"$HOME/pipe\"\n");
    });
    // Has to be written before install(), since the fake timeout reads it at each call to decide
    // which shell gets the short limit.
    write_file(sandbox.logs() / "waiting-shell", c.reader);
    const Outcome outcome = install();
    ASSERT_TRUE(outcome.exit_code) << c.file;
    EXPECT_EQ(*outcome.exit_code, 1) << c.file;
    ASSERT_FALSE(outcome.lines.empty());
    // The text says 30 seconds although the fake cut the wait to 10: the number is part of the
    // installer's message, not a measured time.
    EXPECT_EQ(outcome.lines.back(),
              "  X Could not ask " + c.shell + " whether it finds " +
                  (sandbox.bin_dir() / "dudavi-zuz").string() +
                  ": it had not started after 30 seconds; something in " +
                  (sandbox.home() / c.file).string() +
                  ", or in what it runs, waits. Fix it and re-run this installer.")
        << ::testing::PrintToString(outcome.lines);
    EXPECT_EQ(read_file(sandbox.home() / c.file), "read line <\"$HOME/pipe\"\n") << c.file;
    // The probing shell must be gone too. An interactive bash ignores TERM, so this passes only
    // when the installer has KILL follow it.
    EXPECT_EQ(processes_naming("@dudavi-zuz@"), std::vector<pid_t>{}) << c.file << ": left waiting";
  }
}

TEST_F(InstallerScript, RunFromATerminalItAsksNewShellsAwayFromIt) {
  // An interactive bash on the installer's terminal would stop, waiting to own it.
  if (!fs::exists("/usr/bin/script")) {
    GTEST_SKIP() << "script(1) is needed to give the installer a terminal";
  }
  const fs::path installer = sandbox.temporary() / "installer.sh";
  write_file(installer, installer_with_uv_digest(sha256_of(archive)));
  // script gives the installer a terminal, and its -e hands back the command's exit status. The
  // installer's path is quoted once for the shell that script starts, and the whole command again
  // for the sandbox's shell. The outer timeout stands in for the limit of install(), which is not
  // used here.
  const CommandRun run = sandbox.run("timeout -k 10 240 /usr/bin/script -qec " +
                                     shell_quoted("/bin/sh " + shell_quoted(installer.string())) +
                                     " /dev/null </dev/null");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // Searched for in the whole output instead of compared by line, because a terminal turns each
  // line end into "\r\n".
  EXPECT_NE(run.output.find("  OK Added " + sandbox.bin_dir().string() +
                            " to your PATH (open a new terminal to pick it up)"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(found_by("bash -ic"), launcher_line());
  EXPECT_EQ(found_by("bash -lc"), launcher_line());
  // A shell stopped by job control would not end by itself, so it would still be listed here.
  EXPECT_EQ(processes_naming("@dudavi-zuz@"), std::vector<pid_t>{}) << "left stopped";
}

TEST_F(InstallerScript, AProfileThatCannotBeWrittenStopsThePathStepNamingIt) {
  // Read-only for root too: a read-only mount of the file in a mount namespace of its own.
  const fs::path profile = sandbox.home() / ".profile";
  write_file(profile, "# mine\n");
  const fs::path script = sandbox.temporary() / "installer.sh";
  write_file(script, installer_with_uv_digest(sha256_of(archive)));
  // Tries the same unshare options with a harmless command first, so that missing rights skip the
  // test and do not look like an installer failure.
  if (sandbox.run("/usr/bin/unshare --mount --propagation private /usr/bin/true").exit_code != 0) {
    GTEST_SKIP() << "no mount namespace can be made here (it takes root)";
  }
  // The file is bind-mounted read-only onto itself, then the installer replaces that shell. In the
  // inner script $1 is the profile and $2 the installer; the "sh" before them fills $0. With
  // private propagation the mount stays out of the host's view and goes away with the namespace.
  const CommandRun run = sandbox.run(
      "/usr/bin/unshare --mount --propagation private sh -c '/usr/bin/mount --bind -o ro \"$1\" "
      "\"$1\" && exec sh "
      "\"$2\"' sh " +
      shell_quoted(profile.string()) + " " + shell_quoted(script.string()));
  EXPECT_EQ(run.exit_code, 1);
  const std::vector<std::string> lines = split_lines(run.output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "  X Could not add " + sandbox.bin_dir().string() + " to the PATH in " +
                              profile.string() +
                              ": it cannot be written; fix it and re-run this installer.")
      << run.output;
  // Outside the namespace the file is writable again and must still hold just the user's line.
  EXPECT_EQ(read_file(profile), "# mine\n");
}

TEST_F(InstallerScript, UnderAnOpenUmaskWhatItMakesIsStillPrivateAndNoModeIsLoosened) {
  // umask() returns the previous mask as it sets the new one, which is the way to learn what to
  // restore later.
  const mode_t before = ::umask(0);
  Outcome outcome;
  // The program's own umask, whatever it was started with: none, or a shared group's.
  for (const mode_t mask : {mode_t{0}, mode_t{002}}) {
    // Each pass needs an empty HOME, because files kept from the previous mask would keep their
    // modes and prove nothing about this one.
    fresh_home();
    ::umask(mask);
    outcome = install();
    ASSERT_TRUE(outcome.exit_code);
    EXPECT_EQ(*outcome.exit_code, 0);
    // With umask 0 a plain mkdir gives 777 and a plain new file 666, so each mode in this table
    // has to come from the installer itself. The folders are private, while the launcher stays
    // executable and the two configuration files readable for others.
    for (const auto& [path, mode] : std::vector<std::pair<fs::path, std::string>>{
             {sandbox.home() / ".local", "700"},
             {sandbox.bin_dir(), "700"},
             {sandbox.bin_dir() / "dudavi-zuz", "755"},
             {sandbox.home() / ".profile", "600"},
             {sandbox.home() / ".bashrc", "600"},
             {sandbox.home() / ".config", "700"},
             {sandbox.config_dir(), "700"},
             {sandbox.config_dir() / "litellm.yaml", "644"},
             {sandbox.config_dir() / "proxy-key", "600"},
             {sandbox.home() / ".config/environment.d", "700"},
             {sandbox.home() / ".config/environment.d/60-dudavi-zuz.conf", "644"},
         }) {
      EXPECT_EQ(mode_of(path), mode) << path << " under umask " << mask;
    }
  }
  // Modes the user chose stay, even where the installer would give more.
  fs::permissions(sandbox.bin_dir() / "dudavi-zuz", static_cast<fs::perms>(0700));
  // Narrower than the 644 that the installer gives a new litellm.yaml, and this file is rewritten
  // at every run, so replacing it must carry the old mode over.
  fs::permissions(sandbox.config_dir() / "litellm.yaml", static_cast<fs::perms>(0600));
  fs::permissions(sandbox.home() / ".profile", static_cast<fs::perms>(0640));
  // Drops the block the last pass added. Otherwise the installer would find the PATH in order and
  // never touch the file, and the 640 check below would pass without testing an append.
  write_file(sandbox.home() / ".profile", "# mine\n");
  outcome = install();
  ::umask(before);
  ASSERT_TRUE(outcome.exit_code);
  EXPECT_EQ(mode_of(sandbox.bin_dir() / "dudavi-zuz"), "700");
  EXPECT_EQ(mode_of(sandbox.config_dir() / "litellm.yaml"), "600");
  EXPECT_EQ(mode_of(sandbox.home() / ".profile"), "640");
  EXPECT_EQ(read_file(sandbox.home() / ".profile"), "# mine\n" + kProfileBlock);
}

TEST_F(InstallerScript, ALiteLlmThatDoesNotRunAfterTheStepIsNoSuccess) {
  struct Case {
    std::string mark; // in the logs folder, for the fake uv
    std::string line;
  };
  // Two different failures: uv itself reports an error, or uv succeeds but the installed command
  // does not start. The second shows that the exit status of uv alone is not taken as proof.
  const std::vector<Case> cases = {
      {"uv.fail", "  X LiteLLM could not be installed (uv tool install 'litellm[proxy]' failed); "
                  "see the lines above."},
      {"uv.no-command",
       "  X LiteLLM was installed but does not start (litellm --version failed); see the lines "
       "above."},
  };
  for (const Case& c : cases) {
    // Without a fresh HOME the second case could go the way of an upgrade, where a failure is only
    // a warning.
    fresh_home();
    write_file(sandbox.logs() / c.mark, "");
    const Outcome outcome = install();
    // Removed straight after the run so that the first case's failure does not hide the second's.
    fs::remove(sandbox.logs() / c.mark);
    ASSERT_TRUE(outcome.exit_code) << c.mark;
    EXPECT_NE(*outcome.exit_code, 0) << c.mark;
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_EQ(outcome.lines.back(), c.line) << ::testing::PrintToString(outcome.lines);
    // Besides the right last line, no success line may have been printed earlier in the output.
    for (const std::string& line : outcome.lines) {
      EXPECT_FALSE(line.starts_with("  OK LiteLLM") || line.starts_with("Done")) << line;
    }
    EXPECT_FALSE(fs::exists(sandbox.config_dir())) << c.mark;
  }
}

TEST_F(InstallerScript, OnlyAToolNamedLitellmCountsAsInstalledAndAFailedUpgradeKeepsIt) {
  // With this mark set the installer must still choose "tool install", so a listing that does not
  // have litellm as a tool of its own must not count as installed.
  write_file(sandbox.logs() / "uv.helper", "");
  Outcome outcome = install();
  ASSERT_TRUE(outcome.exit_code);
  EXPECT_EQ(*outcome.exit_code, 0);
  EXPECT_EQ(sandbox.logged("uv.calls"),
            (std::vector<std::string>{"tool list", "tool install litellm[proxy]"}));
  fs::remove(sandbox.logs() / "uv.helper");

  // The same mark ends a first install with an error. Here LiteLLM is already installed, so the
  // run warns, keeps that version and exits with 0.
  write_file(sandbox.logs() / "uv.fail", "");
  outcome = install();
  ASSERT_TRUE(outcome.exit_code);
  EXPECT_EQ(*outcome.exit_code, 0);
  EXPECT_EQ(sandbox.logged("uv.calls").back(), "tool upgrade litellm");
  // uv's own error line has to reach the user as well as the installer's warning, since only the
  // former tells what went wrong.
  for (const char* line :
       {"error: Failed to fetch litellm",
        "  ! LiteLLM could not be upgraded; the installed version stays in use."}) {
    EXPECT_NE(std::find(outcome.lines.begin(), outcome.lines.end(), line), outcome.lines.end())
        << line;
  }
  EXPECT_NE(std::find(outcome.lines.begin(), outcome.lines.end(), "  OK LiteLLM ready"),
            outcome.lines.end());
}

TEST_F(InstallerScript, AProxyKeyOrConfigurationThatIsAFolderStopsIt) {
  for (const char* name : {"proxy-key", "litellm.yaml"}) {
    fresh_home();
    // Also creates the configuration folder around it, so the installer finds that folder present
    // and one of its two files blocked.
    fs::create_directories(sandbox.config_dir() / name);
    const Outcome outcome = install();
    ASSERT_TRUE(outcome.exit_code) << name;
    EXPECT_EQ(*outcome.exit_code, 1) << name;
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_EQ(outcome.lines.back(), "  X " + (sandbox.config_dir() / name).string() +
                                        " is a folder; remove it and re-run this installer.");
    // Moving a finished file onto a folder's name succeeds by putting it inside the folder, so a
    // missing check would go unnoticed without this line.
    EXPECT_TRUE(fs::is_empty(sandbox.config_dir() / name)) << "something was put inside it";
    EXPECT_EQ(std::find(outcome.lines.begin(), outcome.lines.end(),
                        "  OK litellm.yaml + local proxy key written"),
              outcome.lines.end());
  }
}

// Temporary names carry the process id of the run that made them. The next run removes those whose
// process is gone and leaves those of a live one.
TEST_F(InstallerScript, WhatAKilledRunLeftIsRemovedByTheNextAndWhatARunningOneHasIsKept) {
  const std::string gone = std::to_string(ScriptSandbox::gone_pid());
  // The test's own process id is sure to be alive while the installer runs, so it stands for
  // another installer at work.
  const std::string running = std::to_string(::getpid());
  fs::create_directories(sandbox.bin_dir());
  fs::create_directories(sandbox.config_dir());
  const std::vector<fs::path> left = {
      sandbox.bin_dir() / ("dudavi-zuz.new." + gone),
      sandbox.bin_dir() / ("uv.new." + gone),
      sandbox.config_dir() / ("proxy-key.new." + gone),
      sandbox.config_dir() / ("litellm.yaml.new." + gone),
      sandbox.temporary() / ("dudavi-zuz-uv-" + gone + ".Ab12Cd"),
  };
  // The last entry has a dead process id but is a link, and it points at HOME: cleaning up through
  // it would delete the user's files, so it must be left alone.
  const std::vector<fs::path> kept = {
      sandbox.bin_dir() / ("dudavi-zuz.new." + running),
      sandbox.temporary() / ("dudavi-zuz-uv-" + running + ".Xy34Zw"),
      sandbox.temporary() / ("dudavi-zuz-uv-" + gone + ".link"),
  };
  // Entries in the temporary folder are made as directories, like real download folders, so
  // removing them takes a recursive delete; the others are plain files.
  for (const fs::path& path : left) {
    if (path.parent_path() == sandbox.temporary()) {
      fs::create_directories(path);
    } else {
      write_file(path, "half written");
    }
  }
  write_file(kept[0], "being written");
  fs::create_directories(kept[1]);
  fs::create_symlink(sandbox.home(), kept[2]);

  const Outcome outcome = install();
  ASSERT_TRUE(outcome.exit_code);
  EXPECT_EQ(*outcome.exit_code, 0);
  for (const fs::path& path : left) {
    // symlink_status looks at the entry itself, so a link counts as present even when its target
    // is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  }
  for (const fs::path& path : kept) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  }
}

TEST_F(InstallerScript, ATermDuringTheDownloadEndsItWithoutLeavingTheFolder) {
  // curl and the installer both get the signal, as when the terminal closes.
  sandbox.add_fake("curl", "kill -TERM $PPID $$\n");
  const Outcome outcome = install();
  ASSERT_TRUE(outcome.exit_code) << outcome.exit_code.error();
  // 128 + 15, the usual status for an end by SIGTERM: the installer cleans up but still reports
  // the signal.
  EXPECT_EQ(*outcome.exit_code, 143);
  EXPECT_TRUE(fs::is_empty(sandbox.temporary())) << "the download folder is left behind";
}

TEST_F(InstallerScript, AnExistingProxyKeyIsKeptAndMadePrivateAndADamagedOneReplaced) {
  fs::create_directories(sandbox.config_dir());
  // Both the folder (777) and the key (644) start too open, to show that an existing key is
  // tightened and not just accepted.
  fs::permissions(sandbox.config_dir(), fs::perms::all);
  const std::string kept(64, 'a');
  // The key carries a final newline, as an editor would leave it. It still counts as valid and the
  // newline stays, so the file is not rewritten.
  write_file(sandbox.config_dir() / "proxy-key", kept + "\n");
  fs::permissions(sandbox.config_dir() / "proxy-key", static_cast<fs::perms>(0644));
  ASSERT_TRUE(install().exit_code);
  EXPECT_EQ(read_file(sandbox.config_dir() / "proxy-key"), kept + "\n");
  EXPECT_EQ(mode_of(sandbox.config_dir() / "proxy-key"), "600");
  EXPECT_EQ(mode_of(sandbox.config_dir()), "700");

  // One flaw each: a digit short, empty, the right length but not hex, and 32 + 1 + 31 = 64
  // characters with a space inside, which a check of the length alone would accept.
  for (const std::string& damaged : {std::string(63, 'a'), std::string(""), std::string(64, 'g'),
                                     std::string(32, 'a') + " " + std::string(31, 'a')}) {
    write_file(sandbox.config_dir() / "proxy-key", damaged);
    ASSERT_TRUE(install().exit_code);
    const std::string made = read_file(sandbox.config_dir() / "proxy-key");
    EXPECT_TRUE(is_hex_key(made)) << damaged << " became " << made;
  }
}

// No key is saved here and SetUp cleared the entry. A missing key is only a warning with status 0,
// since it can be saved after the installation.
TEST_F(InstallerScript, WithoutTheProgramsKeyringItemItWarnsAndGoesOn) {
  const Outcome outcome = install();
  ASSERT_TRUE(outcome.exit_code) << outcome.exit_code.error();
  EXPECT_EQ(*outcome.exit_code, 0);
  // Eight lines: the title, two of warning and the five that close each successful run.
  const std::vector<std::string> tail(outcome.lines.end() - 8, outcome.lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "> Checking the Pennork credential",
                      "  ! No Pennork credential found yet - open Pennork and save your Scaleway",
                      "    API key (Settings -> Scaleway API key) before running dudavi-zuz.", "",
                      "Done. Open a NEW terminal and start a GLM-5.2 Claude Code session with:",
                      "    dudavi-zuz", "", "Your normal 'claude' command is unchanged."}));
}

TEST_F(InstallerScript, AMissingSecretToolOrKeyringIsToldApart) {
  // A key is saved first, so neither warning below can come from a missing credential.
  Secrets secrets;
  secrets.scaleway_api_key = "scw-saved";
  ASSERT_TRUE(save_secrets(secrets));
  {
    // Points at a socket that does not exist, so no keyring can be reached. The inner block limits
    // this to the first run; the second has the bus back, and so has the cleanup after the test.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS",
                     "unix:path=" + (sandbox.temporary() / "no-bus").string());
    const Outcome outcome = install();
    ASSERT_TRUE(outcome.exit_code);
    EXPECT_EQ(*outcome.exit_code, 0);
    // The five closing lines end the output, so end() - 7 to end() - 5 are the two lines of the
    // warning.
    EXPECT_EQ(
        std::vector<std::string>(outcome.lines.end() - 7, outcome.lines.end() - 5),
        (std::vector<std::string>{
            "  ! No keyring answers in this session (no Secret Service is running), so the",
            "    Pennork credential cannot be checked; the launcher needs one to read your key."}));
  }
  fs::remove(sandbox.tools() / "secret-tool");
  const Outcome outcome = install();
  ASSERT_TRUE(outcome.exit_code);
  EXPECT_EQ(*outcome.exit_code, 0);
  // One line more than above, because the step's title is compared too.
  EXPECT_EQ(std::vector<std::string>(outcome.lines.end() - 8, outcome.lines.end() - 5),
            (std::vector<std::string>{"> Checking the Pennork credential",
                                      "  ! secret-tool was not found; the launcher needs it to "
                                      "read your key",
                                      "    (on Debian: sudo apt install libsecret-tools)."}));
}

// Ties the program's way of storing to the lookup by command line: both must use the same
// attributes and values, or a saved key would never be found.
TEST_F(InstallerScript, TheItemTheProgramWritesIsTheOneSecretToolFinds) {
  Secrets secrets;
  secrets.scaleway_api_key = "scw-found-by-lookup";
  // The quotes have to be escaped in the stored JSON, so the comparison also shows that the text
  // comes back unaltered.
  secrets.linkup_key = "linkup \"quoted\"";
  ASSERT_TRUE(save_secrets(secrets));
  const CommandRun lookup =
      sandbox.run("secret-tool lookup service com.tervok.quenbrix user secrets");
  EXPECT_EQ(lookup.exit_code, 0);
  EXPECT_EQ(lookup.output, secrets_json(secrets));
}

TEST_F(InstallerScript, AnotherConfigurationFolderIsHonoured) {
  const fs::path elsewhere = sandbox.home() / "elsewhere";
  // Set for the whole test, while HOME and PATH are set one by one in the inner block instead of
  // through SandboxEnvironment.
  ScopedEnv config("XDG_CONFIG_HOME", elsewhere.string());
  auto channel = std::make_shared<RecordingChannel>();
  Result<int> code = fail("not run");
  {
    ScopedEnv home("HOME", sandbox.home().string());
    ScopedEnv path("PATH", sandbox.path_value());
    code =
        launcher::run_dudavi_zuz_installer(channel, installer_with_uv_digest(sha256_of(archive)));
  }
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(fs::exists(elsewhere / "dudavi-zuz/litellm.yaml"));
  // Nothing at all may appear under the default folder, which covers the environment.d file as
  // well as LiteLLM's configuration.
  EXPECT_FALSE(fs::exists(sandbox.home() / ".config"));
}

} // namespace
} // namespace quenbrix::testing
