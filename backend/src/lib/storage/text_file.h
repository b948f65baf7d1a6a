#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/regular_file.h"

namespace quenbrix {

// The whole file as bytes, or the system's failure text.
Result<std::string> read_file_bytes(const std::filesystem::path& path, Links links = Links::follow);
// The rest of an open file.
Result<std::string> read_all(const FileDescriptor& file);

// Creates the file, or truncates the one there, and writes `bytes`; folders are not made.
// The failure is the system's text. A FIFO without a reader fails rather than waits.
Status write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// The whole file when it can be read and is valid UTF-8; none otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path,
                                          Links links = Links::follow);

} // namespace quenbrix
