// The carried installer, run by the program's own runner under dash and bash with a fresh
// HOME, fake claude, uv and curl, and the real keyring of a private session.
#include <gtest/gtest.h>

#include "glm/chat_endpoint.h"
#include "launcher/install_command.h"
#include "launcher/launcher_scripts.h"
#include "script_sandbox.h"
#include "secret_service_store.h"
#include "secrets/secrets.h"
#include "support/recording_channel.h"

namespace quenbrix::testing {
namespace {

constexpr const char* kPinnedUrl =
    "https://github.com/astral-sh/uv/releases/download/0.6.14/uv-x86_64-unknown-linux-musl.tar.gz";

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

const std::string kProfileBlock =
    "\n"
    "# Added by the dudavi-zuz installer: the launcher's folder on the PATH.\n"
    "if [ -d \"$HOME/.local/bin\" ]; then\n"
    "  case \":$PATH:\" in\n"
    "  *\":$HOME/.local/bin:\"*) ;;\n"
    "  *) PATH=\"$HOME/.local/bin:$PATH\" ;;\n"
    "  esac\n"
    "fi\n";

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

bool is_hex_key(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class InstallerScript : public ::testing::Test {
protected:
  void SetUp() override {
    install_credential_store(make_secret_service_store());
    (void)credential_store()->delete_entry(kSecretsUser);
    sandbox.add_fake_claude();
    sandbox.add_download_curl(archive);
  }
  void TearDown() override {
    (void)credential_store()->delete_entry(kSecretsUser);
    install_credential_store(nullptr);
  }

  using Outcome = InstallerOutcome;
  Outcome install(const std::string& script, const std::string& interpreter = "/bin/sh") {
    return run_installer(sandbox, script, interpreter);
  }
  Outcome install() { return install(installer_with_uv_digest(sha256_of(archive))); }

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
        "  OK Added " + home + "/.local/bin to your PATH (open a new terminal to pick it up)"};
    for (const std::string& line : ending_lines()) {
      lines.push_back(line);
    }
    return lines;
  }

  ScriptSandbox sandbox;
  fs::path archive = sandbox.make_uv_archive();
};

class InstallerScriptShells : public InstallerScript,
                              public ::testing::WithParamInterface<std::string> {};

TEST_P(InstallerScriptShells, AFirstRunSetsEverythingUpAndASecondChangesNothingItKept) {
  Secrets secrets;
  secrets.scaleway_api_key = "scw-installer-key";
  ASSERT_TRUE(save_secrets(secrets));

  Outcome first = install(installer_with_uv_digest(sha256_of(archive)), GetParam());
  ASSERT_TRUE(first.exit_code) << first.exit_code.error();
  EXPECT_EQ(*first.exit_code, 0);
  EXPECT_EQ(first.lines, first_run_lines());

  EXPECT_EQ(sandbox.logged("curl.args").back(), kPinnedUrl);
  EXPECT_EQ(sandbox.logged("uv.calls"),
            (std::vector<std::string>{"tool list", "tool install litellm[proxy]"}));
  EXPECT_EQ(mode_of(sandbox.bin_dir() / "uv"), "755");
  EXPECT_EQ(mode_of(sandbox.bin_dir() / "uvx"), "755");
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
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(sandbox.config_dir()), {}).size(), 2u);

  Outcome second = install(installer_with_uv_digest(sha256_of(archive)), GetParam());
  ASSERT_TRUE(second.exit_code) << second.exit_code.error();
  EXPECT_EQ(*second.exit_code, 0);
  std::vector<std::string> expected = first_run_lines();
  expected.erase(expected.begin() + 4); // uv is there now
  expected[7] = "Updated litellm v1.70.0 -> v1.71.0";
  expected[17] = "  OK " + sandbox.bin_dir().string() + " already on PATH";
  EXPECT_EQ(second.lines, expected);
  EXPECT_EQ(read_file(sandbox.config_dir() / "proxy-key"), proxy_key);
  EXPECT_EQ(read_file(sandbox.home() / ".profile"), kProfileBlock);
  EXPECT_EQ(sandbox.logged("uv.calls").back(), "tool upgrade litellm");
}

INSTANTIATE_TEST_SUITE_P(Shells, InstallerScriptShells, ::testing::Values("/bin/dash", "/bin/bash"),
                         [](const auto& info) { return fs::path(info.param).filename().string(); });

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
  EXPECT_EQ(outcome.lines.back(),
            "  X The uv download does not match its pinned SHA-256 (expected " +
                std::string(kPinnedUvDigest) + ", got " + sha256_of(archive) +
                "); nothing was installed.");
  EXPECT_FALSE(fs::exists(sandbox.bin_dir()));
  EXPECT_FALSE(fs::exists(sandbox.config_dir()));
  EXPECT_TRUE(fs::is_empty(sandbox.temporary()));
}

TEST_F(InstallerScript, OnAnotherArchitectureItAsksForUvFirst) {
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
  EXPECT_TRUE(sandbox.logged("curl.args").empty());
  EXPECT_FALSE(fs::exists(sandbox.config_dir()));
}

TEST_F(InstallerScript, AProfileThatAlreadyPutsTheBinFolderOnThePathIsLeftAlone) {
  const std::vector<std::string> profiles = {
      kDebianProfileSnippet,
      "export PATH=~/.local/bin:$PATH\n",
      "PATH=\"${HOME}/.local/bin:${PATH}\"",
      "PATH=" + sandbox.bin_dir().string() + ":$PATH\n",
  };
  for (const std::string& profile : profiles) {
    write_file(sandbox.home() / ".profile", profile);
    const Outcome outcome = install();
    ASSERT_TRUE(outcome.exit_code) << outcome.exit_code.error();
    EXPECT_EQ(
        line_after(outcome.lines, "> Ensuring " + sandbox.bin_dir().string() + " is on your PATH"),
        "  OK " + sandbox.bin_dir().string() + " already on PATH")
        << profile;
    EXPECT_EQ(read_file(sandbox.home() / ".profile"), profile);
  }
}

TEST_F(InstallerScript, AProfileNamingTheFolderOnlyInACommentGetsTheBlock) {
  write_file(sandbox.home() / ".profile",
             "umask 022\n  # PATH=$HOME/.local/bin:$PATH\nalias ll='ls -l'");
  const Outcome outcome = install();
  ASSERT_TRUE(outcome.exit_code) << outcome.exit_code.error();
  EXPECT_EQ(read_file(sandbox.home() / ".profile"),
            "umask 022\n  # PATH=$HOME/.local/bin:$PATH\nalias ll='ls -l'\n" + kProfileBlock);
}

TEST_F(InstallerScript, AnExistingProxyKeyIsKeptAndMadePrivateAndADamagedOneReplaced) {
  fs::create_directories(sandbox.config_dir());
  fs::permissions(sandbox.config_dir(), fs::perms::all);
  const std::string kept(64, 'a');
  write_file(sandbox.config_dir() / "proxy-key", kept + "\n");
  fs::permissions(sandbox.config_dir() / "proxy-key", static_cast<fs::perms>(0644));
  ASSERT_TRUE(install().exit_code);
  EXPECT_EQ(read_file(sandbox.config_dir() / "proxy-key"), kept + "\n");
  EXPECT_EQ(mode_of(sandbox.config_dir() / "proxy-key"), "600");
  EXPECT_EQ(mode_of(sandbox.config_dir()), "700");

  for (const std::string& damaged : {std::string(63, 'a'), std::string(""), std::string(64, 'g'),
                                     std::string(32, 'a') + " " + std::string(31, 'a')}) {
    write_file(sandbox.config_dir() / "proxy-key", damaged);
    ASSERT_TRUE(install().exit_code);
    const std::string made = read_file(sandbox.config_dir() / "proxy-key");
    EXPECT_TRUE(is_hex_key(made)) << damaged << " became " << made;
  }
}

TEST_F(InstallerScript, WithoutTheProgramsKeyringItemItWarnsAndGoesOn) {
  const Outcome outcome = install();
  ASSERT_TRUE(outcome.exit_code) << outcome.exit_code.error();
  EXPECT_EQ(*outcome.exit_code, 0);
  const std::vector<std::string> tail(outcome.lines.end() - 8, outcome.lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "> Checking the Pennork credential",
                      "  ! No Pennork credential found yet - open Pennork and save your Scaleway",
                      "    API key (Settings -> Scaleway API key) before running dudavi-zuz.", "",
                      "Done. Open a NEW terminal and start a GLM-5.2 Claude Code session with:",
                      "    dudavi-zuz", "", "Your normal 'claude' command is unchanged."}));
}

TEST_F(InstallerScript, TheItemTheProgramWritesIsTheOneSecretToolFinds) {
  Secrets secrets;
  secrets.scaleway_api_key = "scw-found-by-lookup";
  secrets.linkup_key = "linkup \"quoted\"";
  ASSERT_TRUE(save_secrets(secrets));
  const CommandRun lookup =
      sandbox.run("secret-tool lookup service com.tervok.quenbrix user secrets");
  EXPECT_EQ(lookup.exit_code, 0);
  EXPECT_EQ(lookup.output, secrets_json(secrets));
}

TEST_F(InstallerScript, AnotherConfigurationFolderIsHonoured) {
  const fs::path elsewhere = sandbox.home() / "elsewhere";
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
  EXPECT_FALSE(fs::exists(sandbox.home() / ".config"));
}

} // namespace
} // namespace quenbrix::testing
