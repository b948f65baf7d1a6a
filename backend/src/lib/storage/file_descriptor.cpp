/*
 * Passes ownership of a descriptor between holders and writes whole buffers through it. A holder
 * that gave its descriptor away is left at -1, so one owner closes it. write_all only borrows the
 * descriptor, while write_all_and_close takes it over and closes it on success and failure alike.
 */
#include "storage/file_descriptor.h"

#include <cerrno>
#include <unistd.h>

#include "storage/file_error.h"

namespace quenbrix {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(describe_errno(errno));
    }
    // A write that makes no progress would otherwise be retried for ever.
    if (n == 0) {
      return fail("failed to write whole buffer");
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

Status write_all_and_close(FileDescriptor file, std::string_view bytes) {
  if (Status written = write_all(file.get(), bytes); !written) {
    return written;
  }
  // Released first, so that the destructor does not close the same number a second time.
  if (::close(file.release()) != 0) {
    return fail(describe_errno(errno));
  }
  return {};
}

} // namespace quenbrix
