#pragma once

#include <filesystem>

#include "core/result.h"
#include "storage/file_descriptor.h"

namespace quenbrix {

// Opens a store file for reading when it is a regular file (or a link to one). A pipe, a
// device or a folder standing under the name fails at once, without waiting for a writer
// and without reading a device: a folder with the system's "Is a directory (os error 21)",
// anything else with "{path} is not a regular file". The descriptor reads blocking.
Result<FileDescriptor> open_regular_file(const std::filesystem::path& path);

} // namespace quenbrix
