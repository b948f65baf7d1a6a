#include "process/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "storage/file_descriptor.h"

extern char** environ;

namespace quenbrix::process {

namespace {

using Clock = std::chrono::steady_clock;

std::string system_error(const char* what, int code) {
  return std::string(what) + ": " + std::strerror(code);
}

// The descriptor moved above the standard ones, so that placing the helper's standard input
// and output cannot overwrite one with the other (when this program runs with them closed).
FileDescriptor above_standard(int fd) {
  FileDescriptor given(fd);
  if (fd < 0 || fd > STDERR_FILENO) {
    return given;
  }
  return FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// The input as a file that exists only in memory, read from its start.
Result<FileDescriptor> input_file(std::string_view input) {
  FileDescriptor file = above_standard(memfd_create("quenbrix-helper-input", MFD_CLOEXEC));
  if (file.get() < 0) {
    return fail(system_error("memfd_create", errno));
  }
  if (Status written = write_all(file.get(), input); !written) {
    return written.failure();
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) {
    return fail(system_error("lseek", errno));
  }
  return file;
}

class SpawnSetup {
public:
  SpawnSetup(int input, int output) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO);
    // Whatever else this program has open stays here, marked close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);

    posix_spawnattr_init(&attributes_);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                               POSIX_SPAWN_SETSIGDEF);
    // A group of its own, so that a kill reaches anything it started too.
    posix_spawnattr_setpgroup(&attributes_, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    // A helper whose reader went away should end, whatever this program does with SIGPIPE.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  wait_blocking(pid);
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
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail(system_error("pipe2", errno));
  }
  FileDescriptor output_read(ends[0]);
  FileDescriptor output_write = above_standard(ends[1]);
  if (output_write.get() < 0) {
    return fail(system_error("fcntl", errno));
  }

  std::vector<char*> arguments;
  for (const std::string& argument : command) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);

  const Clock::time_point deadline = Clock::now() + limits.time_limit;
  pid_t pid = 0;
  {
    const SpawnSetup setup(input_fd->get(), output_write.get());
    const int spawned = ::posix_spawn(&pid, arguments[0], setup.actions(), setup.attributes(),
                                      arguments.data(), environ);
    if (spawned != 0) {
      return fail(system_error(command.front().c_str(), spawned));
    }
  }
  // Only the helper may hold the writing end, or its end would never be seen.
  output_write.reset();
  input_fd->reset();

  HelperRun run;
  if (!read_output(output_read.get(), deadline, limits, run) ||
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
