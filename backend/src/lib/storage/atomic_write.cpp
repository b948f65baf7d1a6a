#include "storage/atomic_write.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/file_descriptor.h"
#include "storage/file_error.h"

namespace quenbrix {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRandomPart = ".XXXXXX";
constexpr std::string_view kTemporaryExtension = ".tmp";
// The longest file name the usual Linux file systems take.
constexpr std::size_t kLongestName = 255;

// The target's name, cut where the temporary name would not fit, between two characters.
std::string temporary_name_start(const std::string& target_name) {
  const std::size_t room = kLongestName - kRandomPart.size() - kTemporaryExtension.size();
  if (target_name.size() <= room) {
    return target_name;
  }
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(target_name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return target_name.substr(0, cut);
}

// The file one save is written through. It is made under a name nothing held a moment
// before, and unless it was renamed over the target it is removed again, only while the
// name still holds the very file made here: the folder may be one the user keeps files in.
class TemporaryFile {
public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty() && !placed_ && still_ours()) {
      ::unlink(path_.c_str());
    }
  }

  Status make_beside(const fs::path& target) {
    std::string name =
        (target.parent_path() / temporary_name_start(target.filename().string())).string();
    name += kRandomPart;
    name += kTemporaryExtension;
    // Exclusive creation with mode 0600; a name that is taken is never opened.
    file_ = FileDescriptor(
        ::mkostemps(name.data(), static_cast<int>(kTemporaryExtension.size()), O_CLOEXEC));
    if (file_.get() < 0) {
      return fail(describe_errno(errno));
    }
    path_ = std::move(name);
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) {
      return fail(describe_errno(errno));
    }
    device_ = info.st_dev;
    inode_ = info.st_ino;
    return {};
  }

  int descriptor() const { return file_.get(); }

  Status close() {
    if (::close(file_.release()) != 0) {
      return fail(describe_errno(errno));
    }
    return {};
  }

  Status rename_onto(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return fail(describe_errno(errno));
    }
    placed_ = true;
    return {};
  }

private:
  bool still_ours() const {
    struct stat info {};
    return ::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
  }

  fs::path path_;
  FileDescriptor file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool placed_ = false;
};

// Makes the rename itself last through a power cut, where the folder can be opened and
// flushed at all: a folder the user may write but not read cannot be.
void flush_folder(const fs::path& folder) {
  const FileDescriptor directory(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) {
    (void)::fsync(directory.get());
  }
}

} // namespace

Status write_atomic(const fs::path& target, std::string_view bytes) {
  TemporaryFile file;
  if (Status made = file.make_beside(target); !made) {
    return made;
  }
  if (Status status = write_all(file.descriptor(), bytes); !status) {
    return status;
  }
  // Flushed before the rename, so that after a crash of the machine the name holds the old
  // content or the new one, never a file the disk had not received yet.
  if (::fsync(file.descriptor()) != 0) {
    return fail(describe_errno(errno));
  }
  if (Status closed = file.close(); !closed) {
    return closed;
  }
  if (Status renamed = file.rename_onto(target); !renamed) {
    return renamed;
  }
  // The target holds the new content now: a failure from here on would tell the caller
  // that a change which is in place did not happen.
  flush_folder(target.parent_path());
  return {};
}

} // namespace quenbrix
