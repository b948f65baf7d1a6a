/*
 * Runs small shell scripts through run_helper and checks the HelperRun that comes back: how the
 * helper ended, with what code, and what it wrote to standard output. Most tests go through
 * run_shell, which turns a failed start into a test failure; the last test calls run_helper
 * directly because a failed start is what it expects. A test provokes a stop by passing tighter
 * limits. Process states and open descriptors are read from /proc, so a Linux-style /proc must be
 * mounted.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process/helper_process.h"

namespace quenbrix::process {
namespace {

using End = HelperRun::End;
using std::chrono::milliseconds;

HelperLimits limits(milliseconds time_limit, std::size_t max_output = 64 << 20) {
  HelperLimits result;
  result.time_limit = time_limit;
  result.max_output_bytes = max_output;
  return result;
}

// The script travels as an argument of sh -c, which leaves standard input free for `input`. A
// failed start is recorded as a non-fatal failure and yields an empty HelperRun, so the caller
// still runs its own checks.
HelperRun run_shell(const std::string& script, std::string_view input = {},
                    const HelperLimits& given = limits(milliseconds(20'000))) {
  Result<HelperRun> run = run_helper({"/bin/sh", "-c", script}, input, given);
  EXPECT_TRUE(run) << (run ? "" : run.error());
  return run ? std::move(run).value() : HelperRun{};
}

// A process that has ended, whether or not its parent has collected it yet.
bool is_gone(pid_t pid) {
  // The third field of the stat line is the state: "123 (sleep) S 1" leaves "S" in `field`. A
  // program name containing a space would shift the fields. A missing file fails the stream, which
  // counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  for (int i = 0; i < 3 && stat >> field; ++i) {
  }
  return !stat || field == "Z" || field == "X";
}

TEST(RunHelper, TellsHowTheHelperEndedAndWhatItWrote) {
  const struct {
    const char* script;
    End end;
    int code;
    const char* output;
  } cases[] = {
      {"printf 'to stdout'; printf 'to stderr' >&2", End::exited, 0, "to stdout"},
      {"printf partial; exit 3", End::exited, 3, "partial"},
      {"printf before; kill -SEGV $$", End::killed_by_signal, SIGSEGV, "before"},
      {"kill -ABRT $$", End::killed_by_signal, SIGABRT, ""},
      {"exec cat", End::exited, 0, "the input"},
  };
  for (const auto& c : cases) {
    const HelperRun run = run_shell(c.script, "the input");
    EXPECT_EQ(run.end, c.end) << c.script;
    EXPECT_EQ(run.code, c.code) << c.script;
    EXPECT_EQ(run.output, c.output) << c.script;
    EXPECT_EQ(run.exited_normally(), c.end == End::exited && c.code == 0) << c.script;
  }
}

TEST(RunHelper, LargeInputAndOutputPassWithoutStalling) {
  std::string input(20 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) {
    // The added i / 4096 shifts the pattern by one per 4096-byte block (block 0 starts with 0,
    // block 1 with 1), so a lost or swapped block shows up.
    input[i] = static_cast<char>(i * 7 + i / 4096);
  }
  const HelperRun echoed = run_shell("exec cat", input);
  EXPECT_TRUE(echoed.exited_normally());
  // Compared inside EXPECT_TRUE so that a mismatch prints the size instead of two 20 MiB strings.
  EXPECT_TRUE(echoed.output == input) << echoed.output.size();

  // A helper that never reads its input does not hold us up either.
  const HelperRun unread = run_shell("printf done", input);
  EXPECT_TRUE(unread.exited_normally());
  EXPECT_EQ(unread.output, "done");
}

TEST(RunHelper, AHelperPastItsTimeIsKilledWithWhateverItStarted) {
  const struct {
    const char* what;
    const char* script;
  } cases[] = {
      {"busy", "while :; do :; done"},
      {"asleep, with a child holding its output open", "sleep 30 & echo $!; wait"},
      {"asleep after closing its output", "echo $$; exec >&-; exec sleep 30"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const HelperRun run = run_shell(c.script, {}, limits(milliseconds(300)));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.end, End::timed_out) << c.what;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.what;
    // The scripts that sleep print a process id first: $! is the background child, and $$ stays
    // the same process through exec. The busy loop prints nothing and has no id to check.
    if (!run.output.empty()) {
      const pid_t started_pid = std::stoi(run.output);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!is_gone(started_pid) && std::chrono::steady_clock::now() < deadline) {
        usleep(10'000);
      }
      EXPECT_TRUE(is_gone(started_pid)) << c.what;
    }
  }
}

TEST(RunHelper, AHelperThatWritesTooMuchIsStopped) {
  const HelperRun run = run_shell("exec yes", {}, limits(milliseconds(20'000), 1 << 20));
  EXPECT_EQ(run.end, End::too_much_output);
  // The output kept may pass the 1 MiB limit by what the last read brought in, but must stay below
  // 2 MiB.
  EXPECT_GT(run.output.size(), std::size_t{1} << 20);
  EXPECT_LT(run.output.size(), std::size_t{2} << 20);
}

TEST(RunHelper, TheHelperGetsNoneOfOurOtherFiles) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0); // without close-on-exec
  const std::string script =
      "for fd in 0 1 2 " + std::to_string(ends[0]) + " " + std::to_string(ends[1]) +
      "; do if [ -e /proc/$$/fd/$fd ]; then printf o; else printf -; fi; done";
  const HelperRun run = run_shell(script);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(run.output, "ooo--");
}

TEST(RunHelper, HelpersStartedSideBySideEachEndWithTheirOwnOutput) {
  // A helper that held another one's output open would keep that one waiting to its limit.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and nothing reallocates
  // under them.
  std::vector<HelperRun> runs(6);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&runs, i] {
      runs[i] = run_shell(i % 2 == 0 ? "exec cat" : "cat; exec sleep 0.3", std::to_string(i));
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_TRUE(runs[i].exited_normally()) << i;
    EXPECT_EQ(runs[i].output, std::to_string(i));
  }
}

TEST(RunHelper, AProgramThatCannotBeStartedIsAFailure) {
  const Result<HelperRun> run =
      run_helper({"/nonexistent/quenbrix-helper"}, "x", limits(milliseconds(1'000)));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "/nonexistent/quenbrix-helper: No such file or directory (os error 2)");
  // An empty command line has no program to start and must also come back as an error.
  EXPECT_FALSE(run_helper({}, "x", limits(milliseconds(1'000))));
}

} // namespace
} // namespace quenbrix::process
