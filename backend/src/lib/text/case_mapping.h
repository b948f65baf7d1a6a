#pragma once

#include <string>
#include <string_view>

namespace quenbrix::text {

// Full Unicode lower-case mapping, not case folding: "ẞ" becomes "ß" but "ß" stays "ß", "İ"
// becomes "i" followed by U+0307, and a final capital sigma becomes "ς". Invalid UTF-8 is
// mapped as U+FFFD.
std::string to_lower_full(std::string_view text);

} // namespace quenbrix::text
