#include "launcher/private_script_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

} // namespace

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
  // mkdtemp makes the folder with mode 0700 under a name nobody could have taken before.
  std::string folder = (private_folder_base() / "quenbrix-installer-XXXXXX").string();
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
