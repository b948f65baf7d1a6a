#include "storage/atomic_write.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "storage/file_descriptor.h"
#include "storage/file_error.h"
#include "storage/path_locks.h"

namespace quenbrix {

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  std::filesystem::path sibling = target;
  if (target.filename().has_extension() && target.filename().stem() != "") {
    sibling.replace_extension("tmp");
  } else {
    sibling += ".tmp";
  }
  return sibling;
}

namespace {

PathLocks& write_locks() {
  static PathLocks locks;
  return locks;
}

// Makes the rename itself last through a power cut, where the folder can be opened and
// flushed at all: a folder the user may write but not read cannot be.
void flush_folder(const std::filesystem::path& folder) {
  const FileDescriptor directory(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) {
    (void)::fsync(directory.get());
  }
}

} // namespace

Status write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path sibling = temporary_sibling(target);
  const std::shared_ptr<std::mutex> mutex = write_locks().lock_for(sibling);
  std::lock_guard guard(*mutex);

  // A sibling left behind is removed, not written through: whatever stands there now (a
  // pipe that would block, a link, an old file readable by others) is no file of ours.
  if (::unlink(sibling.c_str()) != 0 && errno != ENOENT) {
    return fail(describe_errno(errno));
  }
  FileDescriptor file(
      ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    return fail(describe_errno(errno));
  }
  if (Status status = write_all(file.get(), bytes); !status) {
    return status;
  }
  // Flushed before the rename, so that after a crash of the machine the name holds the old
  // content or the new one, never a file the disk had not received yet.
  if (::fsync(file.get()) != 0) {
    return fail(describe_errno(errno));
  }
  if (::close(file.release()) != 0) {
    return fail(describe_errno(errno));
  }
  if (::rename(sibling.c_str(), target.c_str()) != 0) {
    return fail(describe_errno(errno));
  }
  // The target holds the new content now: a failure from here on would tell the caller
  // that a change which is in place did not happen.
  flush_folder(target.parent_path());
  return {};
}

} // namespace quenbrix
