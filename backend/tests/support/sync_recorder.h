#pragma once

#include <filesystem>
#include <functional>

namespace quenbrix::testing {

// While one exists, every fsync and fdatasync of the process is shown to `observer` with
// the path of what is flushed, before the flush. One recorder at a time.
class SyncRecorder {
public:
  explicit SyncRecorder(std::function<void(const std::filesystem::path&)> observer);
  ~SyncRecorder();
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;

  // The next flush does nothing and fails with this error number.
  void fail_next(int error_number);
  // The same for the next flush of this path only.
  void fail_next_of(const std::filesystem::path& path, int error_number);
};

} // namespace quenbrix::testing
