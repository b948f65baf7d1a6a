#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace quenbrix {

// Keeps only ASCII letters, digits, "_" and "-", in order; may give the empty text.
std::string filter_id_chars(std::string_view id);

// An id made safe to name a file; "invalid id" when nothing is left.
Result<std::string> safe_id(std::string_view id);

} // namespace quenbrix
