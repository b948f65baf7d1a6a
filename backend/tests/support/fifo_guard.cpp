#include "support/fifo_guard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quenbrix::testing {

void make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

namespace {

// Opening a pipe for reading and writing never blocks and wakes both a reader and a writer
// waiting in open; closing it again gives the reader its end of file.
void free_blocked_users(const std::vector<std::filesystem::path>& pipes) {
  for (const std::filesystem::path& pipe : pipes) {
    const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char drain[4096];
    while (::read(fd, drain, sizeof drain) > 0) {
    }
    ::close(fd);
  }
}

} // namespace

bool finishes_within(std::chrono::milliseconds limit,
                     const std::vector<std::filesystem::path>& pipes,
                     const std::function<void()>& work) {
  // A writer freed by a pipe that is closed again must get an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::packaged_task<void()> task(work);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    free_blocked_users(pipes);
  }
  runner.join();
  done.get();
  return in_time;
}

} // namespace quenbrix::testing
