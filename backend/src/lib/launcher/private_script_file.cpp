#include "launcher/private_script_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "storage/file_descriptor.h"
#include "storage/file_error.h"

namespace quenbrix::launcher {

namespace {

Status write_new_file(const std::filesystem::path& folder, std::string_view file_name,
                      std::string_view text) {
  const FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) {
    return fail(describe_errno(errno));
  }
  const std::string name(file_name);
  // Exclusive and without following links: the file is ours and new, or nothing is written.
  FileDescriptor file(::openat(directory.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    return fail(describe_errno(errno));
  }
  return write_all_and_close(std::move(file), text);
}

constexpr std::string_view kFolderPrefix = "quenbrix-installer-";

// The process that made a folder "quenbrix-installer-<pid>-XXXXXX"; none for another name.
std::optional<pid_t> maker_of(std::string_view name) {
  if (!name.starts_with(kFolderPrefix)) {
    return std::nullopt;
  }
  name.remove_prefix(kFolderPrefix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') {
    return std::nullopt;
  }
  return pid;
}

} // namespace

void remove_abandoned_script_folders(const std::filesystem::path& base) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(base, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::optional<pid_t> maker = maker_of(entry->path().filename().native());
    struct stat info {};
    if (!maker || ::lstat(entry->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    // Only a maker that is gone, so a run of another window of the program keeps its own.
    if (::kill(*maker, 0) == 0 || errno != ESRCH) {
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove_all(entry->path(), ignored);
  }
}

std::filesystem::path private_folder_base() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  if (runtime != nullptr && *runtime == '/' && std::filesystem::is_directory(runtime, error)) {
    return runtime;
  }
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : temporary;
}

Result<PrivateScriptFile> PrivateScriptFile::write(std::string_view file_name,
                                                   std::string_view text) {
  const std::filesystem::path base = private_folder_base();
  // A run whose program was killed left its folder behind; its process id tells.
  remove_abandoned_script_folders(base);
  // mkdtemp makes the folder with mode 0700 under a name nobody could have taken before.
  std::string folder =
      (base / (std::string(kFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(folder.data()) == nullptr) {
    return fail(describe_errno(errno));
  }
  PrivateScriptFile script(folder, std::filesystem::path(folder) / file_name);
  if (Status written = write_new_file(folder, file_name, text); !written) {
    return written.failure();
  }
  return script;
}

PrivateScriptFile::~PrivateScriptFile() {
  if (folder_.empty()) {
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

} // namespace quenbrix::launcher
