#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "launcher/launcher_status.h"
#include "secrets/secrets.h"
#include "support/command_harness.h"
#include "support/fake_chat_server.h"
#include "support/memory_secrets.h"
#include "support/test_app.h"
#include "json/json_writer.h"

namespace quenbrix::launcher {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

void make_file(const fs::path& path, fs::perms mode) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, "#!/bin/sh\n");
  fs::permissions(path, mode);
}

// A loopback listener on a port of the system's choosing, closed with the object.
class Listener {
public:
  explicit Listener(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "could not listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    for (int fd : clients_) {
      ::close(fd);
    }
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Connections that wait in the accept queue, never accepted.
  void queue_clients(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      clients_.push_back(fd);
    }
  }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> clients_;
};

TEST(LauncherStatus, IsWrittenWithItsFiveKeysInOrder) {
  ClaudeGlmStatus status;
  status.launcher_installed = true;
  status.key_stored = true;
  EXPECT_EQ(json::write_compact(status_json(status)),
            R"({"supported":true,"claude_installed":false,"launcher_installed":true,)"
            R"("proxy_running":false,"key_stored":true})");
}

TEST(LauncherStatus, ClaudeCountsOnlyAsAnExecutableRegularFileOnThePath) {
  TempDir temp;
  const fs::path first = temp.path() / "first";
  const fs::path second = temp.path() / "second";
  make_file(first / "not-executable" / "claude", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(first / "folder" / "claude");
  make_file(second / "claude", fs::perms::owner_all);
  fs::create_directories(first / "link");
  fs::create_symlink(second / "claude", first / "link" / "claude");
  fs::create_symlink(temp.path() / "nowhere", first / "not-executable" / "dangling");

  const std::string executable = second.string();
  struct Case {
    std::string path_list;
    bool found;
  };
  const std::vector<Case> cases = {
      {executable, true},
      {(first / "folder").string() + ":" + executable, true},
      {(first / "link").string(), true},
      {(first / "not-executable").string(), false},
      {(first / "folder").string(), false},
      {(first / "folder").string() + ":" + (first / "not-executable").string(), false},
      {"", false},
      {"::", false},
      {temp.path().string() + "/missing:" + executable + ":", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_on_path("claude", c.path_list), c.found) << c.path_list;
  }
  EXPECT_FALSE(is_on_path("second/claude", temp.path().string()));
  EXPECT_FALSE(is_on_path("", executable));
}

TEST(LauncherStatus, AnEmptyPathEntryIsTheCurrentFolder) {
  TempDir temp;
  make_file(temp.path() / "claude", fs::perms::owner_all);
  const fs::path before = fs::current_path();
  fs::current_path(temp.path());
  const bool found_leading = is_on_path("claude", ":/nonexistent");
  const bool found_trailing = is_on_path("claude", "/nonexistent:");
  fs::current_path(before);
  EXPECT_TRUE(found_leading);
  EXPECT_TRUE(found_trailing);
}

TEST(LauncherStatus, TheLauncherPathNeedsAHome) {
  {
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(launcher_path(), std::nullopt);
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(launcher_path(), std::nullopt);
  }
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(launcher_path(), fs::path("/home/someone/.local/bin/dudavi-zuz"));
}

TEST(LauncherStatus, AListeningPortCountsAndAClosedOneDoesNot) {
  std::uint16_t closed_port = 0;
  {
    Listener listener;
    EXPECT_TRUE(accepts_connections(listener.port(), kProxyProbeLimit));
    closed_port = listener.port();
  }
  // Refused at once: with a limit of a minute, far sooner than half of it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(accepts_connections(closed_port, std::chrono::milliseconds(60000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30000));
}

TEST(LauncherStatus, AConnectionThatHangsIsGivenUpAfterTheLimit) {
  // A listener whose accept queue is full leaves a new connection hanging.
  Listener listener(0);
  listener.queue_clients(4);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(accepts_connections(listener.port(), kProxyProbeLimit));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kProxyProbeLimit - std::chrono::milliseconds(10));
  // Ten times the limit: the limit ended it, not the system's own minutes.
  EXPECT_LT(took, 10 * kProxyProbeLimit);
}

class LauncherStatusCommand : public ::testing::Test {
protected:
  testing::MemorySecrets secrets;
  testing::CommandHarness harness;
  TempDir home;
  TempDir bin;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv path_env{"PATH", bin.path().string()};

  json::Json status() {
    const testing::Answer answer = harness.call("dudavi_zuz_status");
    EXPECT_TRUE(answer.resolved) << answer.failure();
    return json::Json::parse(answer.compact());
  }
};

TEST_F(LauncherStatusCommand, ReportsEachPartOfTheSetUp) {
  json::Json reported = status();
  EXPECT_EQ(reported["supported"], true);
  EXPECT_EQ(reported["claude_installed"], false);
  EXPECT_EQ(reported["launcher_installed"], false);
  EXPECT_EQ(reported["key_stored"], false);

  make_file(bin.path() / "claude", fs::perms::owner_all);
  make_file(home.path() / ".local/bin/dudavi-zuz", fs::perms::owner_all);
  ASSERT_TRUE(store_scaleway_key("scw-key"));
  reported = status();
  EXPECT_EQ(reported["claude_installed"], true);
  EXPECT_EQ(reported["launcher_installed"], true);
  EXPECT_EQ(reported["key_stored"], true);
}

TEST_F(LauncherStatusCommand, AKeyOfSpacesIsNotStored) {
  secrets->put("secrets", R"({"scaleway_api_key":" \t\u00a0 "})");
  EXPECT_EQ(status()["key_stored"], false);
}

TEST_F(LauncherStatusCommand, AnythingAtTheLauncherPathCounts) {
  const fs::path launcher = home.path() / ".local/bin/dudavi-zuz";
  fs::create_directories(launcher);
  EXPECT_EQ(status()["launcher_installed"], true) << "a folder";
  fs::remove(launcher);
  fs::create_symlink(home.path() / "nowhere", launcher);
  EXPECT_EQ(status()["launcher_installed"], true) << "a link to nothing";
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(status()["launcher_installed"], false);
}

TEST_F(LauncherStatusCommand, AKeyringFailureFailsTheCommandWithItsText) {
  secrets->fail(MemoryCredentialStore::Op::read,
                CredentialError{CredentialErrorKind::no_storage, "the bus is gone"});
  const testing::Answer answer = harness.call("dudavi_zuz_status");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.failure(), "Couldn't access platform secure storage: the bus is gone");
}

} // namespace
} // namespace quenbrix::launcher
