#include "text/normalize_text.h"

#include "text/unicode_text.h"

namespace quenbrix::text {

std::string normalize_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Blank lines before the first written line are dropped; the final trim would take
  // them anyway.
  bool after_blank = true;
  bool first = true;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t line_end = end == std::string_view::npos ? text.size() : end;
    // A "\r" before the "\n" is white space, so trimming the end removes it too.
    const std::string_view line = trim_end_view(text.substr(start, line_end - start));
    const bool blank = line.empty();
    if (!blank || !after_blank) {
      if (!first) {
        out += '\n';
      }
      out.append(line);
      first = false;
    }
    after_blank = blank;
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return trim(out);
}

} // namespace quenbrix::text
