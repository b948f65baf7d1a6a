// The dudavi-zuz launcher as the installer writes it, run with fake claude and litellm and
// the program's keyring item in a private keyring. Each test has a network namespace of its
// own, where the fake LiteLLM, or some other program, listens on 127.0.0.1 port 4000.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "launcher/proxy_owner.h"
#include "private_network.h"
#include "script_sandbox.h"
#include "secret_service_store.h"
#include "secrets/secrets.h"
#include "text/unicode_text.h"

namespace quenbrix::testing {
namespace {

// Expected launcher output, less the final newline that the tests add. It covers a record that
// cannot be parsed just as it covers a missing or blank key, so the launcher gives one message for
// all of these.
const std::string kNoKey =
    "No Scaleway API key is stored yet. Open Pennork -> Settings -> Scaleway API key, then try "
    "again.";
// Kept apart from kNoKey because such a key is there and readable; an environment value ends at
// its first NUL, so the launcher must refuse it instead of passing on a shortened key.
const std::string kNulKey =
    "The Scaleway API key stored in Pennork holds a NUL character, which cannot be handed on. "
    "Save the key again (Pennork -> Settings -> Scaleway API key), then try again.";
// The user id in this text is the one handed to listen_as in
// AListenerOfAnotherUserGetsNoRequestAndClaudeIsNotStarted; change both together.
const std::string kOtherUser =
    "127.0.0.1 port 4000 is held by a program of another user (user id 65534), not by the proxy "
    "dudavi-zuz starts; it gets neither your keys nor Claude Code's traffic. Have it stopped, "
    "then try again.";

// Splits at the first equals sign, so "A=b=c" gives A the value "b=c". Lines without one are
// skipped, and a name that occurs twice keeps its last value.
std::map<std::string, std::string> environment_of(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> variables;
  for (const std::string& line : lines) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      variables[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return variables;
}

// Whether the process is gone (or has ended and waits to be reaped).
bool has_ended(pid_t pid) {
  // The text "<missing>" from read_file is taken to mean that the process has no /proc entry left.
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat == "<missing>") {
    return true;
  }
  // The command name stands in parentheses and may itself hold spaces and parentheses, so the last
  // ") " is the one that ends it. In "12 (a) b) Z 1" it is found at index 8, and index 10 holds
  // the state Z.
  const std::size_t close = stat.rfind(") ");
  return close != std::string::npos && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// Kills and then waits, since the signal is only sent when kill returns and the port may still be
// held. The wait is at most 1200 turns of 50 ms, one minute, after which it returns without an
// error.
void end_process(pid_t pid) {
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 1200 && !has_ended(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Gives each test a launcher freshly written by the installer, a stored key and a fake litellm.
// The logs read through sandbox.logged build up over a test, so counts of started proxies cover
// each launch made so far, not just the latest.
class LauncherScript : public ::testing::Test {
protected:
  void SetUp() override {
    // Checked before anything else is set up: the skip leaves keyring_installed false, and
    // TearDown, which runs after a skip too, then leaves the credential store alone.
    if (!network.entered()) {
      GTEST_SKIP() << "no private network namespace could be made (" << network.problem()
                   << "); the launcher's tests listen on 127.0.0.1:4000 only inside one";
    }
    install_credential_store(make_secret_service_store());
    // Set as soon as the store is in place, so that TearDown clears it even when a later assertion
    // ends SetUp early.
    keyring_installed = true;
    Secrets secrets;
    // The blanks and the newline are there on purpose: the tests expect the bare scw-launcher-key
    // in litellm's environment, so trimming is tested along the way.
    secrets.scaleway_api_key = "  scw-launcher-key\n";
    ASSERT_TRUE(save_secrets(secrets));
    sandbox.add_fake_claude();
    sandbox.add_download_curl(archive);
    // The digest written into the installer is computed from the very archive the fake curl was
    // given, so the two match however the archive is built.
    const InstallerOutcome installed =
        run_installer(sandbox, installer_with_uv_digest(sha256_of(archive)));
    ASSERT_TRUE(installed.exit_code && *installed.exit_code == 0)
        << ::testing::PrintToString(installed.lines);
    // The fake curl is for the installer's download only. The launcher's own requests have to
    // reach whatever listens on port 4000.
    fs::remove(sandbox.fake_bin() / "curl");
    sandbox.add_fake_litellm();
    // Can be read only after the installer has run. It is compared untrimmed with header and token
    // values, so the file must hold the key without a final newline.
    proxy_key = read_file(sandbox.config_dir() / "proxy-key");
  }
  void TearDown() override {
    if (keyring_installed) {
      (void)credential_store()->delete_entry(kSecretsUser);
      install_credential_store(nullptr);
    }
  }

  // The launcher with two arguments, ended after a generous limit should it ever hang.
  CommandRun launch(const std::string& shell = "") {
    // An empty shell runs the script as an executable, by its own first line; otherwise the named
    // shell is given the script as its argument.
    const std::string launcher = shell_quoted((sandbox.bin_dir() / "dudavi-zuz").string());
    // After 240 seconds timeout sends TERM, and KILL ten seconds later. Its exit code is then not
    // the 3 or 1 the tests expect, so a hang shows up as a failure. The quotes around the last
    // argument test that its space survives.
    return sandbox.run("timeout -k 10 240 " + (shell.empty() ? "" : shell + " ") + launcher +
                       " --resume 'two words'");
  }

  // The Authorization headers the fake LiteLLM was sent.
  std::vector<std::string> requests() const {
    // The fake writes "listening" to the same log once it is up. Tests that wait for that line
    // must read the log directly, since it is dropped here.
    std::vector<std::string> sent = sandbox.logged("proxy.requests");
    std::erase(sent, "listening");
    return sent;
  }

  // One line for each litellm started, in order of start; a restart adds a line, so back() is the
  // newest.
  std::vector<std::string> started_proxies() const { return sandbox.logged("litellm.pids"); }

  // Read anew on each call because a restart replaces the recorded id; a test that compares the
  // old process with the new one must keep the value before it launches again. An empty file makes
  // at() throw, which fails the test.
  std::string recorded() const {
    return split_lines(read_file(sandbox.config_dir() / "litellm.pid")).at(0);
  }

  // Asks the program's own check, which runs inside the test process, so the sandbox's environment
  // has to be in force there. The object is a named local so that it lasts until the call has
  // returned.
  bool status_sees_our_proxy() const {
    SandboxEnvironment environment(sandbox);
    return launcher::launcher_proxy_runs(4000);
  }

  // Claude does get the proxy key, as its ANTHROPIC_AUTH_TOKEN; what must be absent are the
  // Scaleway key and the two variables meant for litellm.
  void expect_claude_started_without_the_keys(const std::string& scaleway_key) {
    EXPECT_EQ(sandbox.logged("claude.args"),
              (std::vector<std::string>{"--model", "glm-5.2", "--resume", "two words"}));
    const std::vector<std::string> lines = sandbox.logged("claude.env");
    std::map<std::string, std::string> variables = environment_of(lines);
    const std::map<std::string, std::string> expected = {
        {"ANTHROPIC_BASE_URL", "http://127.0.0.1:4000"},
        {"ANTHROPIC_AUTH_TOKEN", proxy_key},
        {"ANTHROPIC_MODEL", "glm-5.2"},
        {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "glm-5.2"},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", "glm-5.2"},
        {"ANTHROPIC_DEFAULT_OPUS_MODEL", "glm-5.2"},
        {"ANTHROPIC_SMALL_FAST_MODEL", "glm-5.2"},
        {"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},
        {"DISABLE_FEEDBACK_COMMAND", "1"},
    };
    // The subscript adds an empty value for a name that was not set, so a missing variable is
    // reported as a mismatch.
    for (const auto& [name, value] : expected) {
      EXPECT_EQ(variables[name], value) << name;
    }
    EXPECT_EQ(variables.count("SCW_SECRET_KEY"), 0u);
    EXPECT_EQ(variables.count("DUDAVI_ZUZ_PROXY_KEY"), 0u);
    // Looks for the key's value in each line, so a copy under some other variable name is caught
    // too.
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find(scaleway_key), std::string::npos) << line;
    }
  }

  // Holds only in a test where no earlier launch succeeded, as the logs are not cleared between
  // launches.
  void expect_nothing_started() {
    EXPECT_TRUE(sandbox.logged("claude.args").empty()) << "claude was started";
    EXPECT_TRUE(started_proxies().empty()) << "litellm was started";
  }

  // Stores `record` as the keyring item's whole value, as another writer could: the
  // program writes only UTF-8, so anything else goes in through secret-tool.
  void store_record(const std::string& record) {
    (void)credential_store()->delete_entry(kSecretsUser);
    // The record travels through a file and standard input, since a command-line argument could
    // not hold the NUL bytes that some records contain.
    const fs::path file = sandbox.temporary() / "record";
    write_file(file, record);
    const CommandRun stored =
        sandbox.run("secret-tool store --label=other service com.tervok.quenbrix user secrets <" +
                    shell_quoted(file.string()));
    ASSERT_EQ(stored.exit_code, 0) << stored.output;
    fs::remove(file);
  }

  PrivateNetwork network; // first: everything below lives in it
  // Must stay above archive, whose initializer calls it: members are initialized in the order they
  // are declared.
  ScriptSandbox sandbox;
  fs::path archive = sandbox.make_uv_archive();
  std::string proxy_key;
  // Tells TearDown whether SetUp got as far as installing the credential store.
  bool keyring_installed = false;
};

// The parameter is the shell for launch(); the empty string means running the script directly.
class LauncherScriptShells : public LauncherScript,
                             public ::testing::WithParamInterface<std::string> {};

TEST_P(LauncherScriptShells, TheProxyItStartedIsUsedAgainAndNoSecondOneStarted) {
  const CommandRun first = launch();
  // 3 is the fake claude's exit code, so it shows both that claude ran and that the launcher
  // passed its result on. The launcher's own refusals end with 1.
  ASSERT_EQ(first.exit_code, 3) << first.output;
  EXPECT_EQ(first.output, "Starting local GLM-5.2 proxy...\nclaude ran\n");

  // Only this second launch runs under the shell being tested; it has to recognize a proxy that a
  // directly run launcher started and recorded.
  const CommandRun second = launch(GetParam());
  EXPECT_EQ(second.exit_code, 3) << "claude's own exit code: " << second.output;
  EXPECT_EQ(second.output, "claude ran\n");
  EXPECT_EQ(started_proxies().size(), 1u) << "a second proxy was started";
  ASSERT_FALSE(requests().empty());
  for (const std::string& request : requests()) {
    EXPECT_EQ(request, "Authorization: Bearer " + proxy_key);
  }
  expect_claude_started_without_the_keys("scw-launcher-key");
  EXPECT_TRUE(status_sees_our_proxy());
}

// Test names may not be empty or hold slashes, so the parameters become executable, dash and bash.
INSTANTIATE_TEST_SUITE_P(Shells, LauncherScriptShells,
                         ::testing::Values("", "/bin/dash", "/bin/bash"), [](const auto& info) {
                           return info.param.empty() ? std::string("executable")
                                                     : fs::path(info.param).filename().string();
                         });

TEST_F(LauncherScript, StartsTheProxyWithTheKeysRecordsItAndWaitsForIt) {
  const CommandRun run = launch();
  EXPECT_EQ(run.exit_code, 3) << run.output;
  EXPECT_EQ(run.output, "Starting local GLM-5.2 proxy...\nclaude ran\n");
  EXPECT_EQ(sandbox.logged("litellm.args"),
            (std::vector<std::string>{"--config", (sandbox.config_dir() / "litellm.yaml").string(),
                                      "--host", "127.0.0.1", "--port", "4000"}));
  std::map<std::string, std::string> variables = environment_of(sandbox.logged("litellm.env"));
  EXPECT_EQ(variables["SCW_SECRET_KEY"], "scw-launcher-key");
  EXPECT_EQ(variables["DUDAVI_ZUZ_PROXY_KEY"], proxy_key);
  const std::vector<std::string> session =
      split_lines(read_file(sandbox.logs() / "litellm.session"));
  ASSERT_EQ(session.size(), 1u);
  const std::size_t space = session[0].find(' ');
  // A session leader's process id equals its session id, so the two numbers on the line must be
  // the same. In a session of its own the proxy is not hung up with the terminal the launcher ran
  // in.
  EXPECT_EQ(session[0].substr(0, space), session[0].substr(space + 1))
      << "litellm is not the leader of a session of its own";
  // Standard output and standard error go to separate files; the launcher's failure message points
  // to one or the other.
  EXPECT_EQ(read_file(sandbox.config_dir() / "litellm.log"), "litellm writes here\n");
  EXPECT_EQ(read_file(sandbox.config_dir() / "litellm.err.log"), "litellm complains here\n");

  EXPECT_EQ(std::vector<std::string>{recorded()}, started_proxies());
  EXPECT_EQ(mode_of(sandbox.config_dir() / "litellm.pid"), "600");
  // What the proxy was started with is kept as a digest, never as the keys.
  const fs::path digest = sandbox.config_dir() / "litellm.keys";
  EXPECT_EQ(mode_of(digest), "600");
  // The digested text is the proxy key, a newline and the trimmed Scaleway key with no newline
  // after it. A change in either key changes the digest, which is how a later launch can tell that
  // a restart is needed.
  write_file(sandbox.temporary() / "keys", proxy_key + "\nscw-launcher-key");
  EXPECT_EQ(read_file(digest), sha256_of(sandbox.temporary() / "keys") + "\n");
  expect_claude_started_without_the_keys("scw-launcher-key");
}

TEST_F(LauncherScript, AProxyThatNeverAnswersEndsTheStartAfterItsTries) {
  write_file(sandbox.logs() / "litellm.mode", "never");
  // Notes each call's arguments, then becomes the real sleep, so the launcher's timing is
  // unchanged.
  sandbox.add_fake("sleep", "echo \"$*\" >>@LOGS@/sleep.calls\nexec " +
                                shell_quoted((sandbox.tools() / "sleep").string()) + " \"$@\"\n");
  const CommandRun run = launch();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "Starting local GLM-5.2 proxy...\nLiteLLM failed to start - see " +
                            (sandbox.config_dir() / "litellm.err.log").string() + "\n");
  // Thirty waits of half a second: the launcher gives a silent proxy about 15 seconds.
  EXPECT_EQ(sandbox.logged("sleep.calls"), std::vector<std::string>(30, "0.5"));
  const std::vector<std::string> sent = requests();
  // A test made before the fake listens is refused and leaves no line in the log, so only a range
  // can be expected.
  EXPECT_GE(sent.size(), 1u);
  EXPECT_LE(sent.size(), 32u) << "one test before the tries, one in each, a last one";
  EXPECT_TRUE(sandbox.logged("claude.args").empty());
}

TEST_F(LauncherScript, ALiteLlmThatEndsAtOnceIsReportedWithTheLogThatSaysWhy) {
  sandbox.add_fake("sleep", "echo \"$*\" >>@LOGS@/sleep.calls\nexec " +
                                shell_quoted((sandbox.tools() / "sleep").string()) + " \"$@\"\n");
  const std::vector<std::pair<std::string, std::string>> cases = {{"exit", "litellm.err.log"},
                                                                  {"exit-quietly", "litellm.log"}};
  for (const auto& [mode, log] : cases) {
    write_file(sandbox.logs() / "litellm.mode", mode);
    // Clears the previous case's calls so that the count below belongs to this launch alone. On
    // the first turn there is no file, which fs::remove accepts.
    fs::remove(sandbox.logs() / "sleep.calls");
    const CommandRun run = launch();
    EXPECT_EQ(run.exit_code, 1) << mode;
    EXPECT_EQ(run.output, "Starting local GLM-5.2 proxy...\nLiteLLM failed to start - see " +
                              (sandbox.config_dir() / log).string() + "\n")
        << mode;
    // Fewer than the full thirty waits means the launcher noticed that litellm had ended instead
    // of using up its tries.
    EXPECT_LT(sandbox.logged("sleep.calls").size(), 30u) << mode << ": it waited for nothing";
  }
  EXPECT_TRUE(sandbox.logged("claude.args").empty());
}

TEST_F(LauncherScript, AKeySavedSinceTheProxyStartedRestartsIt) {
  ASSERT_EQ(launch().exit_code, 3);
  // Kept now, because the restart overwrites litellm.pid.
  const pid_t first = std::stoi(recorded());

  Secrets secrets;
  secrets.scaleway_api_key = "scw-new-key";
  ASSERT_TRUE(save_secrets(secrets));
  CommandRun run = launch();
  EXPECT_EQ(run.exit_code, 3) << run.output;
  EXPECT_EQ(run.output, "Restarting the local GLM-5.2 proxy with the key stored in Pennork...\n"
                        "Starting local GLM-5.2 proxy...\nclaude ran\n");
  EXPECT_TRUE(has_ended(first)) << "the proxy with the old key still runs";
  EXPECT_EQ(environment_of(sandbox.logged("litellm.env"))["SCW_SECRET_KEY"], "scw-new-key");
  const pid_t second = std::stoi(recorded());
  EXPECT_NE(second, first);

  run = launch();
  EXPECT_EQ(run.output, "claude ran\n") << "the same key again restarts nothing";

  // A new proxy key (the installer made one) is a change too.
  proxy_key = std::string(64, 'b');
  // Sixty-four characters pass the launcher's check of the key, which a value such as "damaged"
  // does not. The member proxy_key is changed along with the file because the header expected
  // below is built from it.
  write_file(sandbox.config_dir() / "proxy-key", proxy_key);
  run = launch();
  EXPECT_EQ(run.output, "Restarting the local GLM-5.2 proxy with the key stored in Pennork...\n"
                        "Starting local GLM-5.2 proxy...\nclaude ran\n");
  EXPECT_TRUE(has_ended(second));
  EXPECT_EQ(requests().back(), "Authorization: Bearer " + proxy_key);
  // The first start, the new Scaleway key and the new proxy key make three; the launch with
  // unchanged keys added none.
  EXPECT_EQ(started_proxies().size(), 3u);
}

TEST_F(LauncherScript, AProxyOfOursThatNoLongerAnswersIsRestarted) {
  ASSERT_EQ(launch().exit_code, 3);
  const std::string first = recorded();
  // The mode file is named after one process id, so it silences only the running fake; the
  // replacement has another id and answers.
  write_file(sandbox.logs() / ("proxy-mode." + first), "never");
  const CommandRun run = launch();
  EXPECT_EQ(run.exit_code, 3) << run.output;
  EXPECT_EQ(run.output, "Restarting the local GLM-5.2 proxy, which does not answer...\n"
                        "Starting local GLM-5.2 proxy...\nclaude ran\n");
  EXPECT_TRUE(has_ended(std::stoi(first)));
  EXPECT_NE(recorded(), first);
}

TEST_F(LauncherScript, AProxyOfOursThatIsStillStartingIsWaitedForNotRestarted) {
  ASSERT_EQ(launch().exit_code, 3);
  const std::string first = recorded();
  const fs::path mode = sandbox.logs() / ("proxy-mode." + first);
  write_file(mode, "never");
  // Requests of the first launch are in the log already, so the wait below counts from here.
  const std::size_t before = requests().size();
  // launch() blocks until the launcher ends, so it runs on a thread of its own while this one
  // changes the proxy's mode. A new thread starts in its creator's network namespace, so both see
  // the same port 4000.
  auto run = std::async(std::launch::async, [this] { return launch(); });
  // Comes up once the launcher has found it not answering, twice.
  for (int i = 0; i < 2400 && requests().size() < before + 2; ++i) {
    // 2400 turns of 50 ms bound the wait to two minutes, within launch()'s own limit of 240
    // seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  write_file(mode, "key");
  const CommandRun ran = run.get();
  EXPECT_EQ(ran.exit_code, 3) << ran.output;
  EXPECT_EQ(ran.output, "claude ran\n");
  EXPECT_EQ(recorded(), first);
  EXPECT_EQ(started_proxies().size(), 1u);
}

TEST_F(LauncherScript, AListenerOfAnotherUserGetsNoRequestAndClaudeIsNotStarted) {
  // Only root can start a process under another user id.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "running a listener as another user takes root";
  }
  // Each address that a connection to 127.0.0.1 may reach.
  for (const std::string host : {"127.0.0.1", "0.0.0.0", "::"}) {
    const ScriptSandbox::Listener listener = sandbox.listen_as(65534, host);
    const CommandRun run = launch();
    EXPECT_EQ(run.exit_code, 1) << host;
    EXPECT_EQ(run.output, kOtherUser + "\n") << host;
    // The one line is the listener's own start message, so nothing was sent to it, not even a
    // request without the key.
    EXPECT_EQ(read_file(listener.log), "listening\n") << host << ": it was sent a request";
    expect_nothing_started();
    // Not the launcher's proxy to the status either, even were its id the one recorded.
    write_file(sandbox.config_dir() / "litellm.pid", std::to_string(listener.pid) + "\n");
    EXPECT_FALSE(status_sees_our_proxy()) << host;
    // The next turn's launch must not find an id recorded by this one.
    fs::remove(sandbox.config_dir() / "litellm.pid");
    // Waits for the process to end, as the next host needs port 4000 again.
    end_process(listener.pid);
  }
}

// The same user id is not enough for the launcher: a listener of the right user that is not its
// litellm is refused as well.
TEST_F(LauncherScript, AnotherProgramOfTheUserOnThePortIsRefusedToo) {
  const ScriptSandbox::Listener listener = sandbox.listen_as(::geteuid(), "127.0.0.1");
  const CommandRun run = launch();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "127.0.0.1 port 4000 is held by another program of yours (process " +
                            std::to_string(listener.pid) +
                            "), not by the proxy dudavi-zuz starts; it gets neither your keys nor "
                            "Claude Code's traffic. Stop it, then try again.\n");
  EXPECT_EQ(read_file(listener.log), "listening\n") << "it was sent a request";
  expect_nothing_started();
  EXPECT_FALSE(status_sees_our_proxy());
}

TEST_F(LauncherScript, AProxyThatAnOlderLauncherLeftIsStoppedAndReplaced) {
  // Started as an earlier launcher did, and not recorded.
  const CommandRun stray = sandbox.run(
      "setsid litellm --config " + shell_quoted((sandbox.config_dir() / "litellm.yaml").string()) +
      " --host 127.0.0.1 --port 4000 </dev/null >/dev/null 2>&1 &");
  // The command ends in "&", so a zero here says nothing about litellm itself; the loop that
  // follows waits for its "listening" line.
  ASSERT_EQ(stray.exit_code, 0);
  for (int i = 0; i < 1200 && sandbox.logged("proxy.requests").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(started_proxies().size(), 1u);
  const pid_t old = std::stoi(started_proxies()[0]);

  const CommandRun run = launch();
  EXPECT_EQ(run.exit_code, 3) << run.output;
  EXPECT_EQ(run.output, "Stopping a local GLM-5.2 proxy that an earlier dudavi-zuz started...\n"
                        "Starting local GLM-5.2 proxy...\nclaude ran\n");
  EXPECT_TRUE(has_ended(old));
  EXPECT_EQ(recorded(), started_proxies().back());
  EXPECT_TRUE(requests().empty() || requests().front() == "Authorization: Bearer " + proxy_key);
}

TEST_F(LauncherScript, TwoStartsAtOnceStartOneProxy) {
  const std::string launcher = shell_quoted((sandbox.bin_dir() / "dudavi-zuz").string());
  const std::string both_at_once = launcher + " >" + shell_quoted((sandbox.logs() / "a").string()) +
                                   " & " + launcher + " >" +
                                   shell_quoted((sandbox.logs() / "b").string()) + "; wait";
  // A plain "wait" returns 0 whatever its jobs returned, so the exit code only shows that neither
  // launcher hung until the time limit. The two output files show that both reached claude.
  const CommandRun both = sandbox.run("timeout -k 10 240 sh -c " + shell_quoted(both_at_once));
  EXPECT_EQ(both.exit_code, 0) << both.output;
  EXPECT_EQ(started_proxies().size(), 1u);
  for (const char* name : {"a", "b"}) {
    // Only the ending is compared, since which launcher starts the proxy, and so prints more
    // lines, depends on timing.
    EXPECT_TRUE(read_file(sandbox.logs() / name).ends_with("claude ran\n"))
        << read_file(sandbox.logs() / name);
  }
}

TEST_F(LauncherScript, ACurlrcIsNotRead) {
  // A ~/.curlrc naming another address: curl would send the key there too.
  const ScriptSandbox::Listener elsewhere =
      sandbox.listen_as(::geteuid(), "127.0.0.1", "any", 4001);
  // curl reads this file by default and would fetch its url besides the one on the command line,
  // with the same headers.
  write_file(sandbox.home() / ".curlrc", "url = \"http://127.0.0.1:4001/\"\n");
  const CommandRun run = launch();
  EXPECT_EQ(run.exit_code, 3) << run.output;
  EXPECT_EQ(read_file(elsewhere.log), "listening\n") << "the curlrc's address was sent a request";
  EXPECT_FALSE(requests().empty());
}

TEST_F(LauncherScript, MissingFilesOfTheInstallerStopIt) {
  for (const char* name : {"litellm.yaml", "proxy-key"}) {
    const fs::path file = sandbox.config_dir() / name;
    // Put back at the end of the turn, so that each launch lacks just one file.
    const std::string kept = read_file(file);
    fs::remove(file);
    const CommandRun run = launch();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, "Missing " + file.string() + " - re-run the installer.\n");
    write_file(file, kept);
  }
  expect_nothing_started();
}

TEST_F(LauncherScript, AProxyKeyThatIsNotOneStopsItAtOnce) {
  const fs::path key = sandbox.config_dir() / "proxy-key";
  // Opening a pipe that has no writer blocks, and /dev/zero has no end, so a launcher that simply
  // read the file would hang in those two cases. The functions return void because ASSERT_EQ needs
  // that.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"damaged", [&] { write_file(key, "damaged"); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", key); }},
      {"a folder", [&] { fs::create_directory(key); }},
  };
  for (const auto& [what, make] : cases) {
    // Removes the link itself, not what it points to.
    fs::remove(key);
    make();
    const CommandRun run = launch();
    EXPECT_EQ(run.exit_code, 1) << what;
    EXPECT_EQ(run.output, "The local proxy key in " + key.string() +
                              " is not usable - re-run the installer to make a new one.\n")
        << what;
    // Finds a reader left in the background, which the exit code and the output would not show.
    EXPECT_EQ(processes_naming(key.string()), std::vector<pid_t>{}) << what << ": left reading it";
  }
  expect_nothing_started();
}

TEST_F(LauncherScript, WhyTheKeyCannotBeReadIsSaid) {
  ASSERT_TRUE(credential_store()->delete_entry(kSecretsUser));
  CommandRun run = launch();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "Could not read the Pennork credential. Open Pennork and save your "
                        "Scaleway API key first (Settings -> Scaleway API key).\n");

  Secrets secrets;
  secrets.scaleway_api_key = "scw-saved";
  ASSERT_TRUE(save_secrets(secrets));
  // The assignment applies to this one command and names a socket that does not exist; the stored
  // key is fine, so only the missing bus can be the reason given.
  run = sandbox.run("DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                    shell_quoted((sandbox.temporary() / "no-bus").string()) + " " +
                    shell_quoted((sandbox.bin_dir() / "dudavi-zuz").string()));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "Could not reach your keyring: no Secret Service answers in this session. "
                        "Log in to your desktop (or start gnome-keyring), then try again.\n");

  // Comes last because the removal is not undone, and the earlier cases need the tool to reach
  // their own messages.
  fs::remove(sandbox.tools() / "secret-tool");
  run = launch();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "secret-tool was not found; dudavi-zuz needs it to read your Scaleway key "
                        "from the keyring (on Debian: sudo apt install libsecret-tools).\n");
  expect_nothing_started();
}

// The launcher's reading must agree with parse_secrets on the whole record, not just on the key: a
// duplicate member, a number where ovh_key should be text, or trailing text leaves no key at all,
// even if scaleway_api_key itself looks right.
TEST_F(LauncherScript, ReadsTheKeyFromTheRecordAsTheProgramDoes) {
  // No proxy comes up: the key is seen in the environment of the litellm it starts.
  sandbox.add_fake("litellm", "/usr/bin/env >@LOGS@/litellm.env\nexit 1\n");
  // Built by count, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  // The outer object is one level and the arrays are depth - 1 more, so nested(128) is an object
  // around 127 arrays. That is the deepest record accepted; one more level makes it unreadable.
  const auto nested = [](int depth) {
    return "{\"deep\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           ",\"scaleway_api_key\":\"scw-deep\"}";
  };
  struct Case {
    std::string record;
    std::string key; // empty: no key; "<nul>": a key the launcher cannot pass on
  };
  // The byte cases are broken UTF-8: C0 AF is an overlong slash, ED A0 80 encodes the surrogate
  // U+D800, and F4 90 80 80 would be U+110000, past the last code point U+10FFFF. Among the
  // numbers, 1.7976931348623158e308 still rounds to the largest double and is accepted, while
  // 1e400 is out of range.
  const std::vector<Case> cases = {
      {R"({"scaleway_api_key":"scw-1","staan_key":"","linkup_key":"","bfl_key":"","ovh_key":"","searxng_token":"","image_token":""})",
       "scw-1"},
      {"{\n  \"extra\": [1, {\"scaleway_api_key\": 2}, -0.5e3, true, null],\n"
       "  \"scaleway_api_key\" : \"\\u00a0 scw-2\\t\\u3000\"\n}\n",
       "scw-2"},
      {R"({"scaleway_api_key":"a\"b\\c\/d\u00e9\ud83d\ude00"})",
       "a\"b\\c/d\xC3\xA9\xF0\x9F\x98\x80"},
      {R"({"scaleway_api_key":"  "})", ""},
      {R"({})", ""},
      {R"({"scaleway_api_key":"scw-3","ovh_key":7})", ""},
      {R"({"scaleway_api_key":"scw-4","scaleway_api_key":"scw-4"})", ""},
      {R"({"scaleway_api_key":"scw-5"} trailing)", ""},
      {R"({"scaleway_api_key":"scw-6\ud800"})", ""},
      {R"({"scaleway_api_key":null})", ""},
      {"not json", ""},
      // What the shell would drop or take byte by byte.
      {"{\"scaleway_api_key\":\"scw-" + nul + "7\"}", ""},
      {"{\"scaleway_api_key\":\"scw-8\"}" + nul, ""},
      {"{\"scaleway_api_key\":\"scw-9\xFF\"}", ""},
      {"{\"scaleway_api_key\":\"scw-10\",\"linkup_key\":\"\xC0\xAF\"}", ""},
      {"{\"scaleway_api_key\":\"scw-\xED\xA0\x80\"}", ""},
      {"{\"scaleway_api_key\":\"scw-\xF4\x90\x80\x80\"}", ""},
      {"{\"scaleway_api_key\":\"scw-\xE2\x82\xAC\x7F\"}", "scw-\xE2\x82\xAC\x7F"},
      {"{\"scaleway_api_key\":\"scw-\\u0000x\"}", "<nul>"},
      {nested(128), "scw-deep"},
      {nested(129), ""},
      // A NUL in a member's name makes it another member; a number past a double's range
      // makes the record unreadable, one too small for it reads as zero.
      {R"({"scaleway_\u0000api_key":"scw-11"})", ""},
      {R"({"x":1e400,"scaleway_api_key":"scw-12"})", ""},
      {"{\"x\":[-1" + std::string(400, '0') + "],\"scaleway_api_key\":\"scw-13\"}", ""},
      {R"({"x":1.7976931348623158e308,"y":1e-400,"scaleway_api_key":"scw-14"})", "scw-14"},
      {R"({"\u0073caleway_api_key":"scw-15"})", "scw-15"},
  };
  for (const Case& c : cases) {
    // The program's own reading of the record, which the launcher must match.
    const std::optional<Secrets> program = parse_secrets(c.record);
    // An unreadable record and one without a key both become the empty string, as in Case::key.
    const std::string program_key = program ? text::trim(program->scaleway_api_key) : "";
    // The program does read a key holding a NUL; refusing it is the launcher's part alone, so the
    // marker is turned back into the real bytes here.
    EXPECT_EQ(program_key, c.key == "<nul>" ? "scw-" + nul + "x" : c.key)
        << "the program reads " << ::testing::PrintToString(c.record) << " otherwise";

    store_record(c.record);
    // Otherwise a launch that never got to litellm could pass on the environment left by the case
    // before it.
    fs::remove(sandbox.logs() / "litellm.env");
    const CommandRun run = launch();
    // Holds for good keys too, since the fake litellm exits at once and the start fails; the
    // environment it wrote first is what shows the key.
    EXPECT_EQ(run.exit_code, 1) << ::testing::PrintToString(c.record);
    if (c.key.empty() || c.key == "<nul>") {
      EXPECT_EQ(run.output, (c.key.empty() ? kNoKey : kNulKey) + "\n")
          << ::testing::PrintToString(c.record);
      continue;
    }
    EXPECT_EQ(environment_of(sandbox.logged("litellm.env"))["SCW_SECRET_KEY"], c.key)
        << ::testing::PrintToString(c.record) << ": " << run.output;
  }
}

} // namespace
} // namespace quenbrix::testing
