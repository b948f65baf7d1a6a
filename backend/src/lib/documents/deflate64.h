#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenbrix::documents {

// Decompresses raw Deflate64 ("enhanced deflate", ZIP method 9) data whole: Deflate with a
// 64 KiB window, length code 285 taking 16 extra bits and distance codes 30 and 31 in use.
// Fails on corrupt data, and before the output grows past `max_output` bytes.
Result<std::string> inflate64(std::string_view compressed, std::size_t max_output);

} // namespace quenbrix::documents
