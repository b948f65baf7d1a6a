#include "storage/atomic_write.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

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

} // namespace

Status write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path sibling = temporary_sibling(target);
  const std::shared_ptr<std::mutex> mutex = write_locks().lock_for(sibling);
  std::lock_guard guard(*mutex);

  FileDescriptor file(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    return fail(describe_errno(errno));
  }
  if (Status status = write_all_and_close(std::move(file), bytes); !status) {
    return status;
  }
  if (::rename(sibling.c_str(), target.c_str()) != 0) {
    return fail(describe_errno(errno));
  }
  return {};
}

} // namespace quenbrix
