#include "storage/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "storage/file_error.h"
#include "text/unicode_text.h"

namespace quenbrix {

namespace {

Failure not_regular(const std::filesystem::path& path, mode_t mode) {
  if (S_ISDIR(mode)) {
    return fail(describe_errno(EISDIR));
  }
  return fail(text::decode_utf8_lossy(path.string()) + " is not a regular file");
}

} // namespace

Result<FileDescriptor> open_regular_file(const std::filesystem::path& path) {
  // Looked at first, so that a device is never opened at all.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return fail(describe_errno(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return not_regular(path, info.st_mode);
  }
  // The entry may be swapped for a pipe after the look; opening without waiting and looking
  // again at what was opened closes that gap.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) {
    return fail(describe_errno(errno));
  }
  if (::fstat(file.get(), &info) != 0) {
    return fail(describe_errno(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return not_regular(path, info.st_mode);
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(describe_errno(errno));
  }
  return file;
}

} // namespace quenbrix
