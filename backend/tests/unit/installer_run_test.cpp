/*
 * Runs real scripts through run_dudavi_zuz_installer and checks the exit code, the lines sent to
 * the channel, the folder the script is written to and the process state the script inherits. The
 * fixture points XDG_RUNTIME_DIR at a temporary folder and by default passes a fake interpreter
 * that records its arguments before handing over to /bin/sh. A test usually calls run() and then
 * compares lines(), recorded_argv() or installer_folders() with what it expects. Two tests call
 * the installer directly, one from a forked process and one with a changed signal state.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "launcher/install_command.h"
#include "support/fake_chat_server.h"
#include "support/recording_channel.h"
#include "support/test_app.h"

namespace quenbrix::launcher {
namespace {

namespace fs = std::filesystem;
using testing::RecordingChannel;
using testing::ScopedEnv;
using testing::TempDir;

// Awk programs that write 1 MiB as 16,384 numbered lines of 64 bytes.
constexpr const char* kMebibyteOut =
    "awk 'BEGIN { for (i = 0; i < 16384; i++) printf \"out %059d\\n\", i }'";
// "err " is as long as "out ", so a line is again 4 + 59 + 1 = 64 bytes, and 16,384 of them make
// 1,048,576.
constexpr const char* kMebibyteErr =
    "awk 'BEGIN { for (i = 0; i < 16384; i++) printf \"err %059d\\n\", i }' >&2";

// Keeps the order of arrival, so the order within one stream can be checked even when the channel
// received both streams interleaved.
std::vector<std::string> starting_with(const std::vector<std::string>& lines,
                                       const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) {
      out.push_back(line);
    }
  }
  return out;
}

// Has to give the same text as the awk format: prefix, space and 59 zero-padded digits. A
// three-letter prefix makes 63 characters, which fits the buffer with its terminator.
std::string numbered(const char* prefix, int i) {
  char line[80];
  std::snprintf(line, sizeof line, "%s %059d", prefix, i);
  return line;
}

class InstallerRun : public ::testing::Test {
protected:
  // The folder mode and the script are copied out while the script is about to run, because the
  // private folder is gone once run() returns. The final exec keeps the process id, so the exit
  // code or signal of the script is that of the very process the installer started.
  void SetUp() override {
    // The fake interpreter notes how it was started and what it was given, then lets the
    // real shell run the script.
    testing::write_file(interpreter_, "#!/bin/sh\n"
                                      "printf '%s\\n' \"$0\" \"$#\" \"$1\" >'" +
                                          (log_dir_.path() / "argv").string() +
                                          "'\n"
                                          "stat -c %a \"$(dirname \"$1\")\" >'" +
                                          (log_dir_.path() / "folder-mode").string() +
                                          "'\n"
                                          "cp \"$1\" '" +
                                          (log_dir_.path() / "script").string() +
                                          "'\n"
                                          "exec /bin/sh \"$1\"\n");
    // The execute bit lets the file be started directly through its #! line.
    fs::permissions(interpreter_, fs::perms::owner_all);
  }

  // Runs the script, failing the test instead of hanging when the run never ends.
  Result<int> run(const std::string& script, const std::string& interpreter = "") {
    // Shared with the helper thread, so the promise stays alive whichever side finishes last.
    auto promise = std::make_shared<std::promise<Result<int>>>();
    std::future<Result<int>> outcome = promise->get_future();
    // Everything is captured by value and `this` is not, so the thread never touches the fixture.
    // It is detached because joining a run that never ends would hang the test as well.
    std::thread([promise, channel = channel, script,
                 interpreter = interpreter.empty() ? interpreter_.string() : interpreter] {
      promise->set_value(run_dudavi_zuz_installer(channel, script, interpreter));
    }).detach();
    if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the installer run did not end";
      // ADD_FAILURE only records the failure. There is no result to return and the stuck thread
      // cannot be stopped, so the whole test program ends here.
      std::abort();
    }
    return outcome.get();
  }

  // Each message has to be JSON text holding one string; parsing removes the quotes and escapes so
  // that tests compare plain text. Messages of earlier runs in the same test are included, because
  // nothing clears the channel.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& message : channel->messages()) {
      out.push_back(json::Json::parse(message).get<std::string>());
    }
    return out;
  }

  // What the fake interpreter was started with: $0, the number of arguments, $1.
  std::vector<std::string> recorded_argv() const {
    std::vector<std::string> parts;
    std::string text = testing::read_file(log_dir_.path() / "argv");
    // Cuts one line off the front per round: "/l/fake-sh\n1\n/r/s.sh\n" gives three parts. Text
    // after the last newline would be dropped, but the interpreter's printf ends each value with
    // one.
    for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
      parts.push_back(text.substr(0, end));
    }
    return parts;
  }

  // Lists everything in the runtime folder whatever its name, so an empty result means that
  // nothing at all was left there.
  std::vector<fs::path> installer_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(runtime_.path())) {
      found.push_back(entry.path());
    }
    return found;
  }

  // The order of declaration matters: interpreter_ is built from log_dir_ and runtime_env_ from
  // runtime_, so both folders must come first. Destruction runs in reverse, which ends the
  // environment override before the folder it names.
  TempDir runtime_;
  TempDir log_dir_;
  fs::path interpreter_ = log_dir_.path() / "fake-sh";
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

TEST_F(InstallerRun, GivesTheScriptsExitCode) {
  // A non-zero exit code is still a successful Result: 7 arrives as a value, not as an error.
  for (int code : {0, 1, 7}) {
    const Result<int> result = run("echo ran\nexit " + std::to_string(code) + "\n");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, code);
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{"ran", "ran", "ran"}));
}

TEST_F(InstallerRun, WritesTheScriptUnchangedIntoAPrivateFolderRemovedAfterwards) {
  // The two-byte character, the carriage return and the backslash escape would each show a
  // re-encoding or a line-end conversion in the byte comparison below. The carriage return sits in
  // a shell comment, so it does not disturb the run.
  const std::string script = "# caf\xC3\xA9 \r\nprintf 'done\\n'\n";
  ASSERT_TRUE(run(script));
  const std::vector<std::string> argv = recorded_argv();
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], interpreter_.string());
  EXPECT_EQ(argv[1], "1") << "one argument: the script";
  const fs::path script_path = argv[2];
  EXPECT_EQ(script_path.filename(), "pennork-install-dudavi-zuz.sh");
  // Two steps up: from the script to its private folder, and from there to the runtime folder.
  EXPECT_EQ(script_path.parent_path().parent_path(), runtime_.path());
  EXPECT_TRUE(script_path.parent_path().filename().string().starts_with(
      "quenbrix-installer-" + std::to_string(::getpid()) + "-"))
      << "the folder does not name the program that made it: " << script_path;
  EXPECT_EQ(testing::read_file(log_dir_.path() / "folder-mode"), "700\n");
  EXPECT_EQ(testing::read_file(log_dir_.path() / "script"), script);
  EXPECT_TRUE(installer_folders().empty()) << "the private folder is left behind";
}

TEST_F(InstallerRun, FallsBackToTheTemporaryFolderWithoutARuntimeFolder) {
  TempDir temporary;
  ScopedEnv tmpdir("TMPDIR", temporary.path().string());
  // Unset, relative, and absolute but missing: none of the three can hold the private folder, so
  // TMPDIR has to be used each time.
  for (const std::optional<std::string>& runtime :
       {std::optional<std::string>(), std::optional<std::string>("relative/run"),
        std::optional<std::string>((runtime_.path() / "missing").string())}) {
    // Overrides the fixture's value for one round and puts it back at the end of the loop body.
    ScopedEnv unset("XDG_RUNTIME_DIR", runtime);
    ASSERT_TRUE(run("exit 0\n"));
    const std::vector<std::string> argv = recorded_argv();
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(fs::path(argv[2]).parent_path().parent_path(), temporary.path());
  }
  EXPECT_TRUE(fs::is_empty(temporary.path()));
}

TEST_F(InstallerRun, AFolderThatCannotBeMadeFailsBeforeAnythingRuns) {
  // /proc is absolute and exists, so the fallback to the temporary folder does not apply, and no
  // folder can be created in it even by root.
  ScopedEnv unwritable("XDG_RUNTIME_DIR", "/proc");
  const Result<int> result = run("exit 0\n");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
  // The fake interpreter writes argv as its first act, so a missing file shows that it never
  // started.
  EXPECT_FALSE(fs::exists(log_dir_.path() / "argv")) << "the interpreter was started";
}

TEST_F(InstallerRun, LinesLoseTheirLineEndsAndOneCarriageReturn) {
  // "crlf\r\n" loses both end characters, the bare "\n" becomes an empty line, and "kept\r\r\n"
  // keeps one of its two carriage returns. The 20,000 characters have to arrive as one line, and
  // the last text counts as a line although no newline ends it.
  ASSERT_TRUE(run("printf 'crlf\\r\\n\\nkept\\r\\r\\n'\n"
                  "head -c 20000 /dev/zero | tr '\\0' x\n"
                  "printf '\\nunterminated'\n"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"crlf", "", "kept\r", std::string(20000, 'x'),
                                               "unterminated"}));
}

TEST_F(InstallerRun, ReadsAMebibyteOnBothStreamsAtOnce) {
  // The first writer runs in the background, so both streams fill at the same time. A reader that
  // emptied one pipe before turning to the other would block for good once the second pipe was
  // full. The wait lets the background writer finish before the script exits.
  const Result<int> result =
      run(std::string(kMebibyteOut) + " &\n" + kMebibyteErr + "\nwait\nexit 4\n");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 4);
  const std::vector<std::string> received = lines();
  const std::vector<std::string> out = starting_with(received, "out ");
  const std::vector<std::string> err = starting_with(received, "err ");
  ASSERT_EQ(out.size(), 16384u);
  ASSERT_EQ(err.size(), 16384u);
  for (int i = 0; i < 16384; i += 4095) {
    EXPECT_EQ(out[i], numbered("out", i));
    EXPECT_EQ(err[i], numbered("err", i));
  }
  // Twice 16,384: no line was split, merged or added.
  EXPECT_EQ(received.size(), 32768u);
}

TEST_F(InstallerRun, ALineThatIsNotUtf8ArrivesMendedAndTheLinesAfterItToo) {
  // Octal 377 is the byte 0xFF, which never occurs in UTF-8. Octal 351 is 0xE9, which opens a
  // three-byte sequence that the line end cuts short. Each becomes one U+FFFD, the bytes EF BF BD.
  const Result<int> result = run("printf 'before\\n\\377 broken\\n'\nprintf 'OK after\\n'\n"
                                 "printf 'caf\\351\\n' >&2\nprintf 'Done\\n' >&2\nexit 3\n");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 3);
  const std::vector<std::string> received = lines();
  EXPECT_EQ(starting_with(received, "OK"), std::vector<std::string>{"OK after"});
  // Compared as multisets because the order between the two streams is not fixed.
  EXPECT_EQ(std::multiset<std::string>(received.begin(), received.end()),
            (std::multiset<std::string>{"before", "\xEF\xBF\xBD broken", "OK after",
                                        "caf\xEF\xBF\xBD", "Done"}));
}

TEST_F(InstallerRun, AFolderLeftByAKilledProgramGoesAtTheNextRunAndOthersStay) {
  // A program killed while its installer ran: a forked copy of this one, ended by the
  // script it runs.
  const pid_t program = ::fork();
  // The child passes /bin/sh itself, so $PPID in the script is the child. SIGKILL cannot be
  // caught, so no cleanup runs and the folder stays. Should the kill not happen, _exit keeps the
  // child out of the rest of the test and the status check below fails.
  if (program == 0) {
    (void)run_dudavi_zuz_installer(std::make_shared<RecordingChannel>(), "kill -KILL $PPID\n",
                                   "/bin/sh");
    ::_exit(0);
  }
  int status = 0;
  // Waiting also reaps the child. Until then its process id would still be taken, and its folder
  // could pass for that of a running program.
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const std::vector<fs::path> left = installer_folders();
  ASSERT_EQ(left.size(), 1u) << "the killed program left no folder";
  EXPECT_TRUE(fs::exists(left[0] / "pennork-install-dudavi-zuz.sh"));

  // Kept: a folder of a program that still runs, of another user, a link, another name.
  const fs::path running =
      runtime_.path() / ("quenbrix-installer-" + std::to_string(::getpid()) + "-AbCdEf");
  // Carries the dead program's id, so that the owner alone can be the reason for keeping it. The
  // link below uses the same id for the same purpose.
  const fs::path foreign =
      runtime_.path() / ("quenbrix-installer-" + std::to_string(program) + "-GhIjKl");
  const fs::path link =
      runtime_.path() / ("quenbrix-installer-" + std::to_string(program) + "-MnOpQr");
  const fs::path other = runtime_.path() / "quenbrix-installer-AbCdEf";
  fs::create_directories(running);
  fs::create_directories(foreign);
  fs::create_directories(other);
  fs::create_symlink(running, link);
  const bool as_root = ::geteuid() == 0;
  // Giving a folder to another user needs root, so other users skip this step.
  if (as_root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(run("exit 0\n"));
  EXPECT_FALSE(fs::exists(left[0])) << "the killed program's folder is still there";
  EXPECT_TRUE(fs::exists(running));
  // As root the folder belongs to user 65534 and must stay. Otherwise it is the test user's own
  // folder with a dead program's id, so it must be gone.
  EXPECT_EQ(fs::exists(foreign), as_root);
  // Looks at the link itself and does not follow it to the folder it points to.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(InstallerRun, AChannelThatNoLongerListensChangesNothing) {
  // The output has to be drained even though nobody takes it. A script blocked on a full pipe
  // would never reach its exit line, and run() would time out.
  channel->refuse = true;
  Result<int> result = run(std::string(kMebibyteOut) + "\nexit 5\n");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 5);
  channel->refuse = false;
  // The second round makes sending throw, and uses standard error, so that both streams are
  // covered.
  channel->throw_on_send = true;
  result = run(std::string(kMebibyteErr) + "\nexit 6\n");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 6);
}

TEST_F(InstallerRun, AScriptEndedByASignalFailsNamingIt) {
  // $$ is the process the installer started, thanks to the exec in the fake interpreter. Death by
  // a signal leaves no exit code, so it is reported as an error and not as a number.
  const Result<int> terminated = run("kill -TERM $$\nexit 0\n");
  ASSERT_FALSE(terminated);
  EXPECT_EQ(terminated.error(), "the installer was ended by signal 15 (SIGTERM)");
  const Result<int> killed = run("kill -KILL $$\n");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "the installer was ended by signal 9 (SIGKILL)");
}

TEST_F(InstallerRun, TheScriptStartsWithNoSignalBlockedOrIgnored) {
  // The program ignores SIGPIPE and the calling thread blocks SIGTERM; a pipeline in the
  // script relies on neither. Perl, unlike the shell, keeps what it was given.
  struct sigaction ignore {};
  // Ignored signals and the blocked mask both survive an exec, so the installer has to reset them
  // for the script to start clean.
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  sigaction(SIGPIPE, &ignore, &before);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t mask_before;
  pthread_sigmask(SIG_BLOCK, &term, &mask_before);
  const Result<int> result =
      run_dudavi_zuz_installer(channel,
                               "open my $status, '<', '/proc/self/status';\n"
                               "while (<$status>) { print if /^Sig(Blk|Ign):/ }\n",
                               "/usr/bin/perl");
  // Both settings are put back before the first ASSERT, because a failing ASSERT leaves the test
  // at once and would carry them into later tests.
  pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  sigaction(SIGPIPE, &before, nullptr);
  ASSERT_TRUE(result) << result.error();
  const std::vector<std::string> masks = lines();
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks[0], "SigBlk:\t0000000000000000");
  ASSERT_TRUE(masks[1].starts_with("SigIgn:\t")) << masks[1];
  // "SigIgn:\t" is 8 characters long and a hexadecimal mask follows. Signal n is bit n - 1, so
  // SIGPIPE, 13 on Linux, would show as 0x1000.
  const unsigned long long ignored = std::stoull(masks[1].substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << masks[1];
}

TEST_F(InstallerRun, AnInterpreterThatCannotStartFailsWithItsError) {
  // A failed exec has to come back as an error with the system's text, and must not look like an
  // exit code of the script.
  const Result<int> missing = run("exit 0\n", (log_dir_.path() / "no-such-sh").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "could not start the installer: No such file or directory (os error 2)");
  const fs::path not_executable = log_dir_.path() / "plain-file";
  testing::write_file(not_executable, "exit 0\n");
  const Result<int> refused = run("exit 0\n", not_executable.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not start the installer: Permission denied (os error 13)");
  // The failure path has to remove the private folder too.
  EXPECT_TRUE(installer_folders().empty());
}

TEST_F(InstallerRun, TheScriptGetsStandardInputAndNoOtherDescriptorOfTheProgram) {
  // Opened without close-on-exec, as a library on another thread might.
  const int opened = ::open("/dev/null", O_RDONLY);
  // F_DUPFD returns the lowest free descriptor from 57 up and leaves close-on-exec off, so the
  // script would inherit it unless the installer closes it.
  const int leaked = ::fcntl(opened, F_DUPFD, 57);
  ::close(opened);
  ASSERT_GE(leaked, 57);
  // readlink adds no terminator. The zeroed buffer and the size less one leave a null byte at the
  // end.
  char input[256] = {};
  ASSERT_GT(::readlink("/proc/self/fd/0", input, sizeof input - 1), 0);
  const Result<int> result = run("for fd in 3 4 5 6 7 8 9 " + std::to_string(leaked) +
                                 "; do [ -e /proc/$$/fd/$fd ] && echo \"open $fd\"; done\n"
                                 "readlink /proc/$$/fd/0\nexit 0\n");
  ::close(leaked);
  ASSERT_TRUE(result) << result.error();
  // The single expected line is the target of the program's own standard input. An "open" line for
  // any of the tested descriptors would break the comparison.
  EXPECT_EQ(lines(), (std::vector<std::string>{input}));
}

} // namespace
} // namespace quenbrix::launcher
