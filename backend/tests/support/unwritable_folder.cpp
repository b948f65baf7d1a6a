/*
 * Takes away the right to change a folder's entries by one of two means, chosen by the effective
 * user, and gives it back on destruction. The object must go before the temporary folder around
 * it, or that folder cannot be removed.
 */
#include "support/unwritable_folder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quenbrix::testing {

namespace {

bool set_immutable(const std::filesystem::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  // The flags are read first so that only the immutable bit changes and the folder's other
  // attributes survive.
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

} // namespace

UnwritableFolder::UnwritableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
  if (::geteuid() == 0) {
    // Stays false where the file system lacks the attribute or the process may not set it.
    immutable_ = made_ = set_immutable(folder_, true);
    return;
  }
  std::error_code error;
  std::filesystem::permissions(
      folder_,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
          std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
          std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
      error);
  made_ = !error;
}

UnwritableFolder::~UnwritableFolder() {
  // Only what the constructor managed to change is undone.
  if (immutable_) {
    set_immutable(folder_, false);
  } else if (made_) {
    std::error_code ignored;
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
}

} // namespace quenbrix::testing
