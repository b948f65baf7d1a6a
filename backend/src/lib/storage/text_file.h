#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace quenbrix {

// The whole file as bytes, or the system's failure text.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole file when it can be read and is valid UTF-8; none otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

} // namespace quenbrix
