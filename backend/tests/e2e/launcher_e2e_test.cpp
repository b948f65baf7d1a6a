// The dudavi-zuz set-up through the real window: the status before and after the installer,
// and the installer's lines on its channel, with fake claude and uv on the program's PATH.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "app_test.h"

namespace quenbrix::e2e {
namespace {

void write_program(const fs::path& path, const std::string& text) {
  std::ofstream(path) << "#!/bin/sh\n" << text;
  fs::permissions(path, fs::perms::owner_all);
}

// A socket listening on 127.0.0.1 port 4000; none when the port is taken.
class ProxyPort {
public:
  ProxyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(4000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ProxyPort() { close(); }
  bool listening() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

private:
  int fd_ = -1;
};

class LauncherTest : public AppTest {
protected:
  void SetUp() override {
    const fs::path fake_bin = profile_.root() / "fake-bin";
    fs::create_directories(fake_bin);
    write_program(fake_bin / "claude", "echo 'claude ran'\n");
    const std::string tools = (profile_.root() / "uv-tools").string();
    write_program(fake_bin / "uv", "case \"$1 $2\" in\n"
                                   "'tool list') [ -f '" +
                                       tools +
                                       "' ] && echo 'litellm v1.70.0' ;;\n"
                                       "'tool install') : >'" +
                                       tools +
                                       "'; echo 'Installed litellm' ;;\n"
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
  }

  // The status as the page received it, its keys in that order.
  nlohmann::ordered_json status() {
    const InvokeOutcome outcome = session_->invoke("dudavi_zuz_status");
    EXPECT_TRUE(outcome.ok) << outcome.value;
    return nlohmann::ordered_json::parse(outcome.text);
  }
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

  const Json result = session_->run_async(R"JS(
    const bridge = window.__QUENBRIX__;
    const wire = [];
    const id = bridge.transformCallback((event) => wire.push(event), false);
    bridge.invoke("install_dudavi_zuz", { onLine: "__CHANNEL__:" + id }).then(
      (value) => done({ value, answered_after: wire.length, wire }),
      (error) => done({ error: String(error) }));
  )JS");
  ASSERT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result["value"], 0);
  const Json& wire = result["wire"];
  ASSERT_GE(wire.size(), 2u);
  EXPECT_EQ(result["answered_after"], wire.size()) << "lines arrived after the answer";
  EXPECT_EQ(wire.back(), (Json{{"index", wire.size() - 1}, {"end", true}}));
  std::vector<std::string> lines;
  for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
    EXPECT_EQ(wire[i]["index"], i);
    lines.push_back(wire[i]["message"].get<std::string>());
  }
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "Setting up dudavi-zuz (Claude Code -> LiteLLM -> Scaleway GLM-5.2)");
  EXPECT_EQ(lines.back(), "Your normal 'claude' command is unchanged.");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Installed litellm"), lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "  OK Pennork credential found (the launcher reads your Scaleway key from it)"),
      lines.end());

  const nlohmann::ordered_json after = status();
  EXPECT_EQ(after["launcher_installed"], true);
  EXPECT_EQ(after["key_stored"], true);
  EXPECT_TRUE(fs::exists(profile_.home() / ".local/bin/dudavi-zuz"));
  for (const auto& entry : fs::directory_iterator(profile_.root() / "runtime")) {
    EXPECT_EQ(entry.path().filename().string().rfind("quenbrix-installer-", 0), std::string::npos)
        << "the installer's private folder is left behind: " << entry.path();
  }
}

TEST_F(LauncherTest, SomethingListeningOnTheProxyPortCountsAsTheProxy) {
  ProxyPort port;
  if (!port.listening()) {
    GTEST_SKIP() << "127.0.0.1 port 4000 is taken on this machine, so the proxy probe cannot be "
                    "shown both ways";
  }
  EXPECT_EQ(status()["proxy_running"], true);
  port.close();
  EXPECT_EQ(status()["proxy_running"], false);
}

TEST_F(LauncherTest, TheInstallerNeedsItsChannel) {
  EXPECT_EQ(failure_of("install_dudavi_zuz"),
            "invalid args `onLine` for command `install_dudavi_zuz`: command install_dudavi_zuz "
            "missing required key onLine");
}

} // namespace
} // namespace quenbrix::e2e
