#include "launcher/script_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "launcher/output_lines.h"
#include "process/spawn.h"
#include "storage/file_descriptor.h"

namespace quenbrix::launcher {

namespace {

constexpr std::size_t kReadSize = 8 * 1024;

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
  const Result<int> ended = process::wait_for_child(child);
  if (!ended) {
    return ended;
  }
  const int status = *ended;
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
  Result<process::Pipe> output = process::make_pipe();
  if (!output) {
    return fail("could not start the installer: " + output.error());
  }
  Result<process::Pipe> errors = process::make_pipe();
  if (!errors) {
    return fail("could not start the installer: " + errors.error());
  }
  const Result<pid_t> child =
      process::spawn({.command = {interpreter, script.string()},
                      .standard = {{output->write_end.get(), STDOUT_FILENO},
                                   {errors->write_end.get(), STDERR_FILENO}}});
  if (!child) {
    return fail("could not start the installer: " + child.error());
  }
  // Only the script holds the write ends now, so each stream ends when the script's does.
  output->write_end = FileDescriptor();
  errors->write_end = FileDescriptor();
  std::array<Stream, 2> streams{
      Stream{std::move(output->read_end), OutputLines(send_lines_to(channel))},
      Stream{std::move(errors->read_end), OutputLines(send_lines_to(channel))}};
  forward_both(streams);
  return wait_for_exit(*child);
}

} // namespace quenbrix::launcher
