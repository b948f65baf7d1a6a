/*
 * Reads and writes whole files through descriptors that close themselves on each return path.
 * Reading goes through open_regular_file, so a pipe or a device is refused before read_all starts.
 * read_utf8_file folds read failures and invalid text into one empty optional.
 */
#include "storage/text_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "storage/file_error.h"
#include "storage/regular_file.h"
#include "text/unicode_text.h"

namespace quenbrix {

Result<std::string> read_file_bytes(const std::filesystem::path& path, Links links) {
  Result<FileDescriptor> file = open_regular_file(path, links);
  if (!file) {
    return file.failure();
  }
  return read_all(*file);
}

Result<std::string> read_all(const FileDescriptor& file) {
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(describe_errno(errno));
    }
    // Zero bytes means the end of the file, so an empty file gives an empty string and not a
    // failure.
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

Status write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // The process umask narrows the mode 0666 of a new file.
  FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    return fail(describe_errno(errno));
  }
  return write_all_and_close(std::move(file), bytes);
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path, Links links) {
  Result<std::string> bytes = read_file_bytes(path, links);
  if (!bytes || !text::is_valid_utf8(*bytes)) {
    return std::nullopt;
  }
  return std::move(bytes).value();
}

} // namespace quenbrix
