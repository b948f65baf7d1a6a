/*
 * Makes invisible or misleading characters readable by walking the text one code point at a time.
 * needs_escape decides from ICU's character data, append_escape writes the escape, and other
 * characters are copied byte for byte.
 */
#include "text/visible_escapes.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "text/unicode_text.h"

namespace quenbrix::text {

namespace {

bool needs_escape(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  switch (u_charType(code)) {
  case U_CONTROL_CHAR:
  case U_FORMAT_CHAR:
  case U_LINE_SEPARATOR:
  case U_PARAGRAPH_SEPARATOR:
    return true;
  default:
    break;
  }
  // These properties also catch characters whose category looks harmless, such as U+3164, a letter
  // that shows as nothing.
  return c == U'\\' || u_hasBinaryProperty(code, UCHAR_QUOTATION_MARK) ||
         u_hasBinaryProperty(code, UCHAR_BIDI_CONTROL) ||
         u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

void append_escape(std::string& out, char32_t c) {
  switch (c) {
  case U'\n':
    out += "\\n";
    return;
  case U'\r':
    out += "\\r";
    return;
  case U'\t':
    out += "\\t";
    return;
  case U'\\':
    out += "\\\\";
    return;
  case U'"':
    out += "\\\"";
    return;
  case U'\'':
    out += "\\'";
    return;
  default:
    break;
  }
  char digits[16];
  std::snprintf(digits, sizeof digits, "\\u{%X}", static_cast<unsigned>(c));
  out += digits;
}

} // namespace

std::string visible_escapes(std::string_view text) {
  // Decoding must come first: the loop copies source bytes, so an invalid byte would otherwise
  // pass through unchanged.
  const std::string valid = is_valid_utf8(text) ? std::string(text) : decode_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t offset = 0;
  while (offset < valid.size()) {
    const std::size_t start = offset;
    const char32_t c = next_code_point(valid, offset);
    if (needs_escape(c)) {
      append_escape(out, c);
    } else {
      out.append(valid, start, offset - start);
    }
  }
  return out;
}

} // namespace quenbrix::text
