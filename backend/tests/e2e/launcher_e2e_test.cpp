// The dudavi-zuz set-up through the real window: the status before and after the installer,
// and the installer's lines on its channel, with fake claude and uv on the program's PATH
// and a HOME made as Debian makes one for a new user. The program runs in a network
// namespace of its own, where the tests may listen on the proxy's port 127.0.0.1:4000.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "app_test.h"
#include "launcher/private_network.h"
#include "launcher/test_listeners.h"

namespace quenbrix::e2e {
namespace {

void write_program(const fs::path& path, const std::string& text) {
  std::ofstream(path) << "#!/bin/sh\n" << text;
  fs::permissions(path, fs::perms::owner_all);
}

std::string command_output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, got);
  }
  ::pclose(pipe);
  return output;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

class LauncherTest : public AppTest {
protected:
  void SetUp() override {
    // Made before the namespace, so the display, the bus and the fake server stay where the
    // other tests of this program find them.
    TestWorld::get();
    network_ = std::make_unique<testing::PrivateNetwork>();
    if (!network_->entered()) {
      GTEST_SKIP() << "no private network namespace could be made (" << network_->problem()
                   << "); these tests listen on 127.0.0.1:4000 only inside one";
    }
    if (fs::exists("/etc/skel")) {
      fs::copy("/etc/skel", profile_.home(),
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    const fs::path fake_bin = profile_.root() / "fake-bin";
    fs::create_directories(fake_bin);
    write_program(fake_bin / "claude", "echo 'claude ran'\n");
    const std::string root = profile_.root().string();
    // uv's tool install puts a litellm where uv puts tools, and prints a line in another
    // encoding, as a path in a foreign code page would be.
    write_program(fake_bin / "uv",
                  "case \"$1 $2\" in\n"
                  "'tool list') [ -f '" +
                      root +
                      "/uv-tools' ] && echo 'litellm v1.70.0' ;;\n"
                      "'tool install')\n"
                      "  [ ! -f '" +
                      root +
                      "/uv-fails' ] || { echo 'error: offline' >&2; exit 2; }\n"
                      "  : >'" +
                      root +
                      "/uv-tools'\n"
                      "  mkdir -p \"$HOME/.local/bin\"\n"
                      "  printf '#!/bin/sh\\nexit 0\\n' >\"$HOME/.local/bin/litellm\"\n"
                      "  chmod 755 \"$HOME/.local/bin/litellm\"\n"
                      "  printf 'Resolved litellm in /caf\\351\\n'\n"
                      "  echo 'Installed litellm' ;;\n"
                      "esac\n"
                      "exit 0\n");
    profile_.set_variable("PATH", fake_bin.string() + ":" + TestProfile::default_path());
    start();
    // The tests of one program share one keyring.
    ASSERT_TRUE(session_->invoke("delete_api_key").ok);
  }
  void TearDown() override {
    if (session_ && session_->driver().has_session()) {
      EXPECT_TRUE(session_->invoke("delete_api_key").ok);
    }
    AppTest::TearDown();
    // The driver and the program live in the namespace; they go before the thread leaves it.
    session_.reset();
    network_.reset();
  }

  // The status as the page received it, its keys in that order.
  nlohmann::ordered_json status() {
    const InvokeOutcome outcome = session_->invoke("dudavi_zuz_status");
    EXPECT_TRUE(outcome.ok) << outcome.value;
    return nlohmann::ordered_json::parse(outcome.text);
  }

  // The installer run through the page: its answer, and the lines in the order received.
  struct Installed {
    Json value;
    std::vector<std::string> lines;
  };
  Installed install() {
    const Json result = session_->run_async(R"JS(
      const bridge = window.__QUENBRIX__;
      const wire = [];
      const id = bridge.transformCallback((event) => wire.push(event), false);
      bridge.invoke("install_dudavi_zuz", { onLine: "__CHANNEL__:" + id }).then(
        (value) => done({ value, answered_after: wire.length, wire }),
        (error) => done({ error: String(error) }));
    )JS");
    EXPECT_FALSE(result.contains("error")) << result.dump();
    Installed installed;
    installed.value = result["value"];
    const Json& wire = result["wire"];
    EXPECT_GE(wire.size(), 2u);
    EXPECT_EQ(result["answered_after"], wire.size()) << "lines arrived after the answer";
    EXPECT_EQ(wire.back(), (Json{{"index", wire.size() - 1}, {"end", true}}));
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
      EXPECT_EQ(wire[i]["index"], i);
      installed.lines.push_back(wire[i]["message"].get<std::string>());
    }
    return installed;
  }

  // What a new shell of this user finds as dudavi-zuz, started with the usual PATH.
  std::string found_by(const std::string& shell) const {
    return command_output("env -i HOME=" + quoted(profile_.home().string()) +
                          " PATH=" + quoted(TestProfile::default_path()) + " " + shell +
                          " 'command -v dudavi-zuz' 2>/dev/null </dev/null");
  }

  std::unique_ptr<testing::PrivateNetwork> network_;
};

TEST_F(LauncherTest, TheInstallerStreamsItsLinesBeforeItAnswersAndTheStatusFollows) {
  const nlohmann::ordered_json before = status();
  std::vector<std::string> keys;
  for (const auto& [key, value] : before.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"supported", "claude_installed", "launcher_installed",
                                            "proxy_running", "key_stored"}));
  EXPECT_EQ(before["supported"], true);
  EXPECT_EQ(before["claude_installed"], true);
  EXPECT_EQ(before["launcher_installed"], false);
  EXPECT_EQ(before["key_stored"], false);
  EXPECT_EQ(call("save_api_key", {{"key", "scw-e2e-launcher-key"}}), nullptr);

  const Installed installed = install();
  EXPECT_EQ(installed.value, 0);
  const std::vector<std::string>& lines = installed.lines;
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "Setting up dudavi-zuz (Claude Code -> LiteLLM -> Scaleway GLM-5.2)");
  // A line in another encoding arrives mended, and every line after it still comes.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Resolved litellm in /caf\xEF\xBF\xBD"),
            lines.end());
  EXPECT_EQ(lines.back(), "Your normal 'claude' command is unchanged.");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Installed litellm"), lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "  OK Pennork credential found (the launcher reads your Scaleway key from it)"),
      lines.end());
  // New terminals and new logins of this user find the launcher.
  const std::string launcher = (profile_.home() / ".local/bin/dudavi-zuz").string() + "\n";
  EXPECT_EQ(found_by("bash -ic"), launcher);
  EXPECT_EQ(found_by("bash -lc"), launcher);

  const nlohmann::ordered_json after = status();
  EXPECT_EQ(after["launcher_installed"], true);
  EXPECT_EQ(after["key_stored"], true);
  EXPECT_TRUE(fs::exists(profile_.home() / ".local/bin/dudavi-zuz"));
  for (const auto& entry : fs::directory_iterator(profile_.root() / "runtime")) {
    EXPECT_EQ(entry.path().filename().string().rfind("quenbrix-installer-", 0), std::string::npos)
        << "the installer's private folder is left behind: " << entry.path();
  }
}

TEST_F(LauncherTest, OnlyTheProxyTheLauncherStartedCountsAsRunning) {
  EXPECT_EQ(status()["proxy_running"], false) << "nothing listens";
  const fs::path pid_file = profile_.home() / ".config/dudavi-zuz/litellm.pid";
  fs::create_directories(pid_file.parent_path());
  if (::geteuid() == 0) {
    // Another user's program got the port first: it is not the proxy, whatever is recorded.
    testing::ListenerOfUser other(65534, 4000);
    ASSERT_EQ(other.port(), 4000);
    std::ofstream(pid_file) << other.pid() << "\n";
    EXPECT_EQ(status()["proxy_running"], false) << "another user's listener";
  }
  // This test stands for the LiteLLM the launcher started and recorded.
  testing::TestListener ours(4000);
  ASSERT_EQ(ours.port(), 4000);
  std::ofstream(pid_file) << ::getpid() << "\n";
  EXPECT_EQ(status()["proxy_running"], true);
  std::ofstream(pid_file) << ::getppid() << "\n";
  EXPECT_EQ(status()["proxy_running"], false) << "not the recorded process";
}

TEST_F(LauncherTest, AnInstallerStepThatFailedIsNoSuccess) {
  std::ofstream(profile_.root() / "uv-fails") << "";
  const Installed installed = install();
  EXPECT_EQ(installed.value, 1);
  ASSERT_FALSE(installed.lines.empty());
  EXPECT_EQ(installed.lines.back(), "  X LiteLLM could not be installed (uv tool install "
                                    "'litellm[proxy]' failed); see the lines above.");
  EXPECT_EQ(std::find(installed.lines.begin(), installed.lines.end(), "  OK LiteLLM ready"),
            installed.lines.end());
  EXPECT_EQ(status()["launcher_installed"], false);
}

TEST_F(LauncherTest, TheInstallerNeedsItsChannel) {
  EXPECT_EQ(failure_of("install_dudavi_zuz"),
            "invalid args `onLine` for command `install_dudavi_zuz`: command install_dudavi_zuz "
            "missing required key onLine");
}

} // namespace
} // namespace quenbrix::e2e
