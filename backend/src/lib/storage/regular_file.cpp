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

Result<FileDescriptor> open_checked(int folder_fd, const std::filesystem::path& path, Links links) {
  const int no_follow = links == Links::refuse ? AT_SYMLINK_NOFOLLOW : 0;
  // Looked at first, so that a device is never opened at all.
  struct stat info {};
  if (::fstatat(folder_fd, path.c_str(), &info, no_follow) != 0) {
    return fail(describe_errno(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return not_regular(path, info.st_mode);
  }
  // The entry may be swapped for a pipe after the look; opening without waiting and looking
  // again at what was opened closes that gap.
  const int open_flags =
      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
  FileDescriptor file(::openat(folder_fd, path.c_str(), open_flags));
  if (file.get() < 0) {
    if (errno == ELOOP) {
      return not_regular(path, S_IFLNK);
    }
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

} // namespace

Result<FileDescriptor> open_regular_file(const std::filesystem::path& path, Links links) {
  return open_checked(AT_FDCWD, path, links);
}

Result<FileDescriptor> open_regular_file_at(int folder_fd, const std::filesystem::path& name) {
  return open_checked(folder_fd, name, Links::refuse);
}

} // namespace quenbrix
