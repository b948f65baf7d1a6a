#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenbrix::documents {

// The most an archive entry may decompress to. Document parts are far smaller; the cap
// keeps a small hostile archive (a "ZIP bomb") from filling memory.
inline constexpr std::size_t kMaxZipEntryBytes = 256u << 20;

// The entry stored under exactly `entry_name` ("/" as separator, case-sensitive) of the
// ZIP archive held in `archive`, decompressed whole, as UTF-8 text. Reads entries stored
// or compressed with Deflate, Deflate64, bzip2, LZMA, XZ or Zstandard; encrypted entries
// are refused. Fails with the reader's own text (never shown to the user) when the bytes
// are not an archive, the entry is missing, encrypted, corrupt, not UTF-8, or would grow
// past `max_bytes`.
Result<std::string> read_zip_entry(std::string_view archive, std::string_view entry_name,
                                   std::size_t max_bytes = kMaxZipEntryBytes);

} // namespace quenbrix::documents
