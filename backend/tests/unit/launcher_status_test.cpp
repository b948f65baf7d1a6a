/*
 * Exercises the checks behind the launcher status: finding an executable on a path list, working
 * out the launcher's own paths, reading listeners from the kernel's socket tables, and deciding
 * whether a recorded process is the one that listens. The first tests call those functions
 * directly, against temporary folders, hand-written tables and real sockets. The fixture further
 * down asks for the whole status through the command instead, with every place it looks pointed at
 * temporary folders. Environment variables belong to the whole process, so scoped objects swap
 * them, and each has to outlive the calls that read the variable.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "launcher/launcher_status.h"
#include "launcher/proxy_owner.h"
#include "launcher/test_listeners.h"
#include "secrets/secrets.h"
#include "support/command_harness.h"
#include "support/fake_chat_server.h"
#include "support/memory_secrets.h"
#include "support/test_app.h"
#include "json/json_writer.h"

namespace quenbrix::launcher {
namespace {

namespace fs = std::filesystem;
using testing::ListenerOfUser;
using testing::ScopedEnv;
using testing::TempDir;
using Listener = testing::TestListener;

// The mode is set last, so that one without write permission could not stop the text from being
// written.
void make_file(const fs::path& path, fs::perms mode) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, "#!/bin/sh\n");
  fs::permissions(path, mode);
}

// Comparing text rather than parsed JSON makes the key order count. Only two fields are set, so
// this also pins what is written for the others when nothing sets them: supported is true, the
// rest are false.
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
  // Folders normally carry execute bits, so a test of permissions alone would take this one for a
  // program.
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
  // The second case shows that an unsuitable match does not end the search: the folder named
  // claude is passed over and the next entry is tried. A link counts when it leads to an
  // executable file. The last case mixes a missing folder before the match with an empty entry
  // after it.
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
  // The file temp/second/claude exists and is executable, so this is false only because a name
  // holding a slash is not looked up below the entries. An empty name must not match the folder
  // itself.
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
  // The current folder is shared by the whole process. It is put back before anything is checked
  // and before the temporary folder is removed, so later tests do not start in a folder that is
  // gone.
  fs::current_path(before);
  EXPECT_TRUE(found_leading);
  EXPECT_TRUE(found_trailing);
}

// An empty HOME counts as no HOME; joining it would give a path relative to the current folder.
// The last case only builds a path, so nothing has to exist there.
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

TEST(LauncherStatus, ListenersThatAConnectionTo127001CouldReachAreReadFromTheTables) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:0FA0 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
      "0 111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000:0FA0 00000000:0000 0A 00000000:00000000 00:00000000 00000000    0        "
      "0 222 1 0000000000000000 100 0 0 10 0\n"
      "   2: 0100007F:0FA1 00000000:0000 0A 00000000:00000000 00:00000000 00000000    0        "
      "0 333 1 0000000000000000 100 0 0 10 0\n"
      "   3: 0100007F:0FA0 0100007F:9C40 01 00000000:00000000 00:00000000 00000000    0        "
      "0 444 1 0000000000000000 100 0 0 10 0\n"
      "   4: 0200007F:0FA0 00000000:0000 0A 00000000:00000000 00:00000000 00000000    0        "
      "0 555 1 0000000000000000 100 0 0 10 0\n"
      "   5: 0F02000A:0FA0 00000000:0000 0A 00000000:00000000 00:00000000 00000000    0        "
      "0 666 1 0000000000000000 100 0 0 10 0\n";
  EXPECT_EQ(loopback_listeners(tcp, 4000), (std::vector<PortListener>{{1000, 111}, {0, 222}}))
      << "not another port, a connection, 127.0.0.2 or another address";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:0FA0 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000 65534        0 777 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:0FA0 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 888 1 0000000000000000 100 0 0 10 0\n"
      "   2: 00000000000000000000000001000000:0FA0 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 999 1 0000000000000000 100 0 0 10 0\n";
  EXPECT_EQ(loopback_listeners(tcp6, 4000), (std::vector<PortListener>{{65534, 777}, {1000, 888}}))
      << "::1 takes no connection to 127.0.0.1";
  // Rows that are too short or not in the expected form are skipped, not reported as errors.
  EXPECT_TRUE(loopback_listeners("garbage\n\n 0: x y 0A\n", 4000).empty());
}

TEST(LauncherStatus, TheRecordedProcessIdComesOnlyFromARegularFile) {
  TempDir folder;
  const fs::path file = folder.path() / "litellm.pid";
  testing::write_file(file, "4321\n");
  EXPECT_EQ(recorded_pid(file), 4321);
  // Zero and negative numbers name no single process, and the last text is too large even for 64
  // bits. "12ab" shows that digits at the start are not enough, although a final newline is
  // accepted.
  for (const std::string& text : {"", "0\n", "-5\n", "12ab\n", "99999999999999999999\n"}) {
    testing::write_file(file, text);
    EXPECT_EQ(recorded_pid(file), std::nullopt) << text;
  }
  fs::remove(file);
  EXPECT_EQ(recorded_pid(file), std::nullopt);
  // A pipe with no writer would block a read for ever; /dev/zero never ends.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return recorded_pid(file); });
  ASSERT_EQ(read.wait_for(std::chrono::minutes(1)), std::future_status::ready)
      << "reading the pipe blocked";
  EXPECT_EQ(read.get(), std::nullopt);
  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(recorded_pid(file), std::nullopt);
}

TEST(LauncherStatus, OnlyTheRecordedProcessListeningAloneIsTheLaunchersProxy) {
  TempDir config;
  ScopedEnv config_env("XDG_CONFIG_HOME", config.path().string());
  const fs::path pid_file = config.path() / "dudavi-zuz" / "litellm.pid";
  fs::create_directories(pid_file.parent_path());
  for (const in_addr_t address : {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)}) {
    Listener listener(0, address);
    EXPECT_FALSE(launcher_proxy_runs(listener.port())) << "nothing recorded";
    // The test process opened the listener itself, so its own id is the right one to record.
    testing::write_file(pid_file, std::to_string(::getpid()) + "\n");
    EXPECT_TRUE(launcher_proxy_runs(listener.port()));
    EXPECT_TRUE(only_process_listens(::getpid(), listener.port()));
    // A process that holds no such socket.
    const pid_t parent = ::getppid();
    testing::write_file(pid_file, std::to_string(parent) + "\n");
    EXPECT_FALSE(launcher_proxy_runs(listener.port()));
    // Without this the second round would start with a recorded id, and its "nothing recorded"
    // check would prove nothing.
    fs::remove(pid_file);
  }
  // Leaving the inner block gives up the listener but keeps its port number. The recorded process
  // is alive, so the missing socket is what makes the answer false.
  std::uint16_t closed = 0;
  {
    Listener listener;
    closed = listener.port();
  }
  testing::write_file(pid_file, std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(launcher_proxy_runs(closed)) << "nothing listens";
}

TEST(LauncherStatus, AListenerOfAnotherUserIsNeverTheLaunchersProxy) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "listening as another user takes root";
  }
  ListenerOfUser other(65534);
  ASSERT_GT(other.port(), 0) << "the other user's listener did not come up";
  // The thread-self entry shows the network namespace of the calling thread.
  const std::vector<PortListener> listeners =
      loopback_listeners(testing::read_file("/proc/thread-self/net/tcp"), other.port());
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].uid, 65534u);
  // The process is first shown to hold the socket, so the refusal on the next line is not for want
  // of it: a listener owned by another user is refused even when the process id fits.
  EXPECT_TRUE(process_holds_socket(other.pid(), listeners[0].inode));
  EXPECT_FALSE(only_process_listens(other.pid(), other.port())) << "even its own process";
}

TEST(LauncherStatus, TheConfigurationFolderFollowsTheLauncher) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(launcher_config_dir(), fs::path("/home/someone/.config/dudavi-zuz"));
  }
  {
    // A relative value is ignored and the folder below HOME is used, just as when the variable is
    // unset.
    ScopedEnv config("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(launcher_config_dir(), fs::path("/home/someone/.config/dudavi-zuz"));
  }
  ScopedEnv config("XDG_CONFIG_HOME", "/elsewhere");
  EXPECT_EQ(launcher_config_dir(), fs::path("/elsewhere/dudavi-zuz"));
  // These two lie on top of the earlier overrides of the same variables and are undone first, in
  // reverse order of declaration.
  ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(launcher_config_dir(), std::nullopt);
}

// PATH holds nothing but an empty temporary folder, so a claude installed on the machine running
// the tests cannot turn up in the results.
class LauncherStatusCommand : public ::testing::Test {
protected:
  testing::MemorySecrets secrets;
  testing::CommandHarness harness;
  TempDir home;
  TempDir bin;
  // The overrides take their values from the folders, so they must be declared after them.
  // Destruction runs the other way: the old environment is back before the folders go.
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv path_env{"PATH", bin.path().string()};

  json::Json status() {
    const testing::Answer answer = harness.call("dudavi_zuz_status");
    // The ASSERT macros return without a value, so they cannot be used in a function that returns
    // one. A refused call is recorded as a failure and the code goes on to parse.
    EXPECT_TRUE(answer.resolved) << answer.failure();
    return json::Json::parse(answer.compact());
  }
};

TEST_F(LauncherStatusCommand, ReportsEachPartOfTheSetUp) {
  json::Json reported = status();
  EXPECT_EQ(reported["supported"], true);
  EXPECT_EQ(reported["claude_installed"], false);
  EXPECT_EQ(reported["launcher_installed"], false);
  EXPECT_EQ(reported["proxy_running"], false);
  EXPECT_EQ(reported["key_stored"], false);

  make_file(bin.path() / "claude", fs::perms::owner_all);
  make_file(home.path() / ".local/bin/dudavi-zuz", fs::perms::owner_all);
  ASSERT_TRUE(store_scaleway_key("scw-key"));
  // The same harness now gives different answers, so the status is worked out on each call and not
  // kept from the first.
  reported = status();
  EXPECT_EQ(reported["claude_installed"], true);
  EXPECT_EQ(reported["launcher_installed"], true);
  EXPECT_EQ(reported["key_stored"], true);
}

TEST_F(LauncherStatusCommand, AKeyOfSpacesIsNotStored) {
  // In a raw string the escapes reach the JSON parser as written, which turns them into a tab and
  // a no-break space. Blankness therefore has to cover more than ASCII spaces.
  secrets->put("secrets", R"({"scaleway_api_key":" \t\u00a0 "})");
  EXPECT_EQ(status()["key_stored"], false);
}

// This is looser than the search for claude, where a folder does not count. The dangling link is
// found only if the check looks at the link itself and does not follow it.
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
  // A failed read must not pass for "no key stored": the whole command is refused, and the store's
  // own text follows a fixed prefix.
  secrets->fail(MemoryCredentialStore::Op::read,
                CredentialError{CredentialErrorKind::no_storage, "the bus is gone"});
  const testing::Answer answer = harness.call("dudavi_zuz_status");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.failure(), "Couldn't access platform secure storage: the bus is gone");
}

} // namespace
} // namespace quenbrix::launcher
