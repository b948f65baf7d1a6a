#pragma once

#include <filesystem>

#include "core/result.h"

namespace quenbrix {

// Before a store writes over a file whose content it could not read as text, the file is
// copied beside itself as "{name}.unreadable" (then "-2", "-3", ... when taken), readable by
// the user alone, so that what it held is not lost. A missing file or one that is valid
// UTF-8 needs nothing. A file that cannot be read at all cannot be copied either: its read
// failure is the result.
Status keep_unreadable_aside(const std::filesystem::path& path);

// Whether `name` is one of the copies keep_unreadable_aside makes of `store_name`.
bool is_unreadable_copy_of(const std::string& name, const std::string& store_name);

} // namespace quenbrix
