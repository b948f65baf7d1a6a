/*
 * Copies a file that is not valid UTF-8 to a free name beside it, and recognizes such names again.
 * Both functions build the name pattern themselves, so a change in one must be made in the other.
 */
#include "storage/unreadable_copy.h"

#include <system_error>

#include "storage/file_error.h"
#include "storage/text_file.h"
#include "text/unicode_text.h"

namespace quenbrix {

namespace fs = std::filesystem;

Status keep_unreadable_aside(const fs::path& path) {
  Result<std::string> bytes = read_file_bytes(path);
  if (!bytes) {
    std::error_code error;
    // Looks at the entry itself: a dangling link is not taken for a missing file, and its read
    // failure is returned.
    if (fs::symlink_status(path, error).type() == fs::file_type::not_found) {
      return {};
    }
    return bytes.failure();
  }
  if (text::is_valid_utf8(*bytes)) {
    return {};
  }
  const std::string base = path.filename().string() + ".unreadable";
  for (int attempt = 1;; ++attempt) {
    const fs::path copy =
        path.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
    std::error_code error;
    // Without an overwrite option an existing target is an error, so earlier copies stay; only
    // that error leads to the next number.
    if (fs::copy_file(path, copy, fs::copy_options::none, error)) {
      // The copy holds what the store file held, and is as private.
      fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, error);
      return {};
    }
    if (error != std::errc::file_exists) {
      return fail(describe_file_error(error));
    }
  }
}

bool is_unreadable_copy_of(const std::string& name, const std::string& store_name) {
  const std::string base = store_name + ".unreadable";
  if (name == base) {
    return true;
  }
  // At least one digit must follow the dash, so "a.unreadable-" is no match for "a".
  return name.size() > base.size() + 1 && name.compare(0, base.size(), base) == 0 &&
         name[base.size()] == '-' &&
         name.find_first_not_of("0123456789", base.size() + 1) == std::string::npos;
}

} // namespace quenbrix
