#include "support/sync_recorder.h"

#include <cerrno>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace quenbrix::testing {

namespace {

struct RecorderState {
  std::mutex mutex;
  std::function<void(const std::filesystem::path&)> observer;
  int failure = 0;
  std::filesystem::path failing_path; // empty: the next flush of any path
};

RecorderState& state() {
  static RecorderState recorder;
  return recorder;
}

std::filesystem::path path_of(int fd) {
  std::error_code error;
  std::filesystem::path path =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  return error ? std::filesystem::path() : path;
}

using FlushCall = int (*)(int);

// Shows the flush to the recorder; a negative answer is the injected failure. The observer
// runs outside the recorder's lock: it may hold its flush until another thread has flushed.
int observe(int fd) {
  std::function<void(const std::filesystem::path&)> observer;
  {
    std::lock_guard guard(state().mutex);
    observer = state().observer;
  }
  if (!observer) {
    return 0;
  }
  const std::filesystem::path path = path_of(fd);
  observer(path);
  std::lock_guard guard(state().mutex);
  if (state().failure != 0 && (state().failing_path.empty() || state().failing_path == path)) {
    errno = state().failure;
    state().failure = 0;
    return -1;
  }
  return 0;
}

int flush_through(const char* name, int fd) {
  if (observe(fd) < 0) {
    return -1;
  }
  static const auto real_fsync = reinterpret_cast<FlushCall>(::dlsym(RTLD_NEXT, "fsync"));
  static const auto real_fdatasync = reinterpret_cast<FlushCall>(::dlsym(RTLD_NEXT, "fdatasync"));
  return (std::string_view(name) == "fsync" ? real_fsync : real_fdatasync)(fd);
}

} // namespace

SyncRecorder::SyncRecorder(std::function<void(const std::filesystem::path&)> observer) {
  std::lock_guard guard(state().mutex);
  state().observer = std::move(observer);
  state().failure = 0;
}

SyncRecorder::~SyncRecorder() {
  std::lock_guard guard(state().mutex);
  state().observer = nullptr;
  state().failure = 0;
  state().failing_path.clear();
}

void SyncRecorder::fail_next(int error_number) {
  std::lock_guard guard(state().mutex);
  state().failure = error_number;
  state().failing_path.clear();
}

void SyncRecorder::fail_next_of(const std::filesystem::path& path, int error_number) {
  std::lock_guard guard(state().mutex);
  state().failure = error_number;
  state().failing_path = path;
}

} // namespace quenbrix::testing

// The test program's own definitions come before the C library's, so the store's flushes
// pass through here.
extern "C" int fsync(int fd) {
  return quenbrix::testing::flush_through("fsync", fd);
}

extern "C" int fdatasync(int fd) {
  return quenbrix::testing::flush_through("fdatasync", fd);
}
