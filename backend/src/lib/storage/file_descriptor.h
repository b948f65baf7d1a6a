#pragma once

#include <string_view>

#include "core/result.h"

namespace quenbrix {

// Owns an open file descriptor and closes it when dropped. A negative value holds nothing.
class FileDescriptor {
public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  void reset();
  // Gives up ownership, for a caller that wants to see what close() says.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_ = -1;
};

// Writes every byte, going on after interrupted and partial writes; the failure is the
// system's text ("No space left on device (os error 28)"), or "failed to write whole buffer"
// when a write makes no progress.
Status write_all(int fd, std::string_view bytes);

// write_all, then closes the file and reports what close() says: on some file systems a
// full disk shows only there.
Status write_all_and_close(FileDescriptor file, std::string_view bytes);

} // namespace quenbrix
