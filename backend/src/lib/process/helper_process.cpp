#include "process/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "process/spawn.h"
#include "storage/file_descriptor.h"
#include "storage/file_error.h"

namespace quenbrix::process {

namespace {

using Clock = std::chrono::steady_clock;

// The input as a file that exists only in memory, read from its start.
Result<FileDescriptor> input_file(std::string_view input) {
  FileDescriptor file =
      above_standard(FileDescriptor(memfd_create("quenbrix-helper-input", MFD_CLOEXEC)));
  if (file.get() < 0) {
    return fail("memfd_create: " + describe_errno(errno));
  }
  if (Status written = write_all(file.get(), input); !written) {
    return written.failure();
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) {
    return fail("lseek: " + describe_errno(errno));
  }
  return file;
}

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  (void)wait_for_child(pid);
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Reads the helper's output to its end; false when the deadline or the size limit came
// first.
bool read_output(int pipe, Clock::time_point deadline, const HelperLimits& limits, HelperRun& run) {
  char buffer[65536];
  for (;;) {
    pollfd ready{pipe, POLLIN, 0};
    const int polled = ::poll(&ready, 1, remaining_ms(deadline));
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0) {
      run.end = HelperRun::End::timed_out;
      return false;
    }
    const ssize_t got = ::read(pipe, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      return true;
    }
    run.output.append(buffer, static_cast<std::size_t>(got));
    if (run.output.size() > limits.max_output_bytes) {
      run.end = HelperRun::End::too_much_output;
      return false;
    }
  }
}

// The helper's end once its output has ended; it may still be busy, so the deadline holds.
bool wait_for_exit(pid_t pid, Clock::time_point deadline, HelperRun& run) {
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      run.end = WIFSIGNALED(status) ? HelperRun::End::killed_by_signal : HelperRun::End::exited;
      run.code = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
      return true;
    }
    if (ended < 0 && errno != EINTR) {
      // Reaped by someone else: how it ended is unknown, so it did not end well.
      run.end = HelperRun::End::killed_by_signal;
      return true;
    }
    if (Clock::now() >= deadline) {
      run.end = HelperRun::End::timed_out;
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5'000));
  }
}

} // namespace

Result<HelperRun> run_helper(const std::vector<std::string>& command, std::string_view input,
                             const HelperLimits& limits) {
  if (command.empty()) {
    return fail("no helper program");
  }
  Result<FileDescriptor> input_fd = input_file(input);
  if (!input_fd) {
    return input_fd.failure();
  }
  Result<Pipe> output = make_pipe();
  if (!output) {
    return output.failure();
  }
  const Clock::time_point deadline = Clock::now() + limits.time_limit;
  const Result<pid_t> spawned = spawn(
      {.command = command,
       .standard = {{input_fd->get(), STDIN_FILENO}, {output->write_end.get(), STDOUT_FILENO}},
       .own_process_group = true});
  if (!spawned) {
    return fail(command.front() + ": " + spawned.error());
  }
  const pid_t pid = *spawned;
  // Only the helper may hold the writing end, or its end would never be seen.
  output->write_end.reset();
  input_fd->reset();

  HelperRun run;
  if (!read_output(output->read_end.get(), deadline, limits, run) ||
      !wait_for_exit(pid, deadline, run)) {
    kill_and_reap(pid);
  }
  return run;
}

std::string executable_folder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

} // namespace quenbrix::process
