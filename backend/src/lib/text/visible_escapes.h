#pragma once

#include <string>
#include <string_view>

namespace quenbrix::text {

// The text with every character that could change how the words around it read made
// visible as an escape: controls and line breaks ("\n", "\r", "\t", else "\u{7}"), format
// and other invisible characters (bidirectional controls, zero-width ones, "\u{202E}"),
// quotation marks ("\"", "\'", "\u{201D}") and the backslash itself ("\\"). Used where
// text from outside stands inside a question the user answers. Invalid UTF-8 shows as
// U+FFFD.
std::string visible_escapes(std::string_view text);

} // namespace quenbrix::text
