#include "launcher/script_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "launcher/output_lines.h"
#include "storage/file_descriptor.h"
#include "storage/file_error.h"

extern char** environ;

namespace quenbrix::launcher {

namespace {

constexpr std::size_t kReadSize = 8 * 1024;

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

Result<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail(describe_errno(errno));
  }
  return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// The spawn's settings, released however the start ends.
class SpawnSettings {
public:
  SpawnSettings(int output, int errors) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions_, errors, STDERR_FILENO);
    // Descriptors another thread opened without close-on-exec stay ours too.
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    ::posix_spawnattr_init(&attributes_);
    // Signals this program ignores or blocks must not stay so for the script and the
    // programs it runs (a pipeline relies on SIGPIPE).
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    ::posix_spawnattr_setsigdefault(&attributes_, &all);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

struct Stream {
  FileDescriptor fd;
  OutputLines lines;
};

// Reads whatever one ready stream has; false once it has ended (or failed to read).
bool read_ready(Stream& stream, char* buffer) {
  const ssize_t got = ::read(stream.fd.get(), buffer, kReadSize);
  if (got > 0) {
    stream.lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    return true;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  }
  if (got == 0) {
    stream.lines.finish();
  }
  stream.fd = FileDescriptor();
  return false;
}

// Both streams at once, so the script can never wait on a full pipe while we wait on the
// other one.
void forward_both(std::array<Stream, 2>& streams) {
  std::vector<char> buffer(kReadSize);
  while (true) {
    std::array<pollfd, 2> waiting{};
    std::array<Stream*, 2> polled{};
    nfds_t count = 0;
    for (Stream& stream : streams) {
      if (stream.fd.get() >= 0) {
        waiting[count] = pollfd{stream.fd.get(), POLLIN, 0};
        polled[count++] = &stream;
      }
    }
    if (count == 0) {
      return;
    }
    if (::poll(waiting.data(), count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Closing our ends gives the script a broken pipe rather than a full one to wait on.
      for (Stream& stream : streams) {
        stream.fd = FileDescriptor();
      }
      return;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (waiting[i].revents != 0) {
        read_ready(*polled[i], buffer.data());
      }
    }
  }
}

Result<int> wait_for_exit(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(describe_errno(errno));
    }
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  const int signal_number = WTERMSIG(status);
  const char* name = ::sigabbrev_np(signal_number);
  return fail("the installer was ended by signal " + std::to_string(signal_number) +
              (name != nullptr ? std::string(" (SIG") + name + ")" : std::string()));
}

} // namespace

Result<int> run_script_process(const std::string& interpreter, const std::filesystem::path& script,
                               const ChannelPtr& channel) {
  Result<Pipe> output = make_pipe();
  if (!output) {
    return fail("could not start the installer: " + output.error());
  }
  Result<Pipe> errors = make_pipe();
  if (!errors) {
    return fail("could not start the installer: " + errors.error());
  }
  std::string interpreter_arg = interpreter;
  std::string script_arg = script.string();
  char* const argv[] = {interpreter_arg.data(), script_arg.data(), nullptr};
  pid_t child = -1;
  int started = 0;
  {
    const SpawnSettings settings(output->write_end.get(), errors->write_end.get());
    started = ::posix_spawn(&child, interpreter.c_str(), settings.actions(), settings.attributes(),
                            argv, environ);
  }
  if (started != 0) {
    return fail("could not start the installer: " + describe_errno(started));
  }
  // Only the script holds the write ends now, so each stream ends when the script's does.
  output->write_end = FileDescriptor();
  errors->write_end = FileDescriptor();
  std::array<Stream, 2> streams{
      Stream{std::move(output->read_end), OutputLines(send_lines_to(channel))},
      Stream{std::move(errors->read_end), OutputLines(send_lines_to(channel))}};
  forward_both(streams);
  return wait_for_exit(child);
}

} // namespace quenbrix::launcher
