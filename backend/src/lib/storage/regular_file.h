#pragma once

#include <filesystem>

#include "core/result.h"
#include "storage/file_descriptor.h"

namespace quenbrix {

// Whether a link standing under the name is followed to what it names.
enum class Links { follow, refuse };

// Opens a store file for reading when it is a regular file (or, with Links::follow, a link
// to one). A pipe, a device or a folder standing under the name fails at once, without
// waiting for a writer and without reading a device: a folder with the system's "Is a
// directory (os error 21)", anything else (a refused link too) with "{path} is not a
// regular file". The descriptor reads blocking.
Result<FileDescriptor> open_regular_file(const std::filesystem::path& path,
                                         Links links = Links::follow);

// The same for an entry of a folder already open, never following a link.
Result<FileDescriptor> open_regular_file_at(int folder_fd, const std::filesystem::path& name);

} // namespace quenbrix
