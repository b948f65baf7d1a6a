#pragma once

#include <optional>
#include <string>
#include <string_view>

// Turning a fetched body into UTF-8 text the way a browser does: a byte-order mark decides
// first (and is dropped), then the charset of the Content-Type, then UTF-8. Charset labels
// are those of the WHATWG Encoding Standard; bytes the encoding does not allow become
// U+FFFD.
namespace quenbrix::text {

// The charset parameter of a Content-Type value ("text/json; charset=\"latin1\"" gives
// "latin1"); none when the value names none.
std::optional<std::string> content_type_charset(std::string_view content_type);

// The canonical encoding name for a label ("latin1" gives "windows-1252"); none for a label
// that names no known encoding.
std::optional<std::string> encoding_for_label(std::string_view label);

// Decodes with the encoding named by `label` (UTF-8 when none or unknown).
std::string decode_text(std::string_view bytes, std::optional<std::string_view> label);

// Decodes a body by its Content-Type header value, when there is one.
std::string decode_body_text(std::string_view bytes,
                             const std::optional<std::string>& content_type);

} // namespace quenbrix::text
