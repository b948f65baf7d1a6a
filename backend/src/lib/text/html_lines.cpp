/*
 * Measures text in display columns and breaks it into lines. wrap handles each stretch between
 * line feeds separately, fills lines greedily with the words between plain spaces, and has
 * split_word cut words that are too wide. No-break spaces count as part of a word until a line is
 * finished and only then become plain spaces.
 */
#include "text/html_lines.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "text/html_text.h"
#include "text/unicode_text.h"

namespace quenbrix::text::html_layout {

std::size_t code_point_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
    return 0;
  }
  const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
  // Combining marks and format characters add no column: "e" followed by U+0301 is one column
  // wide.
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) {
    return 0;
  }
  const auto east_asian = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  return (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) ? 2 : 1;
}

bool is_collapsible_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

namespace {

constexpr std::string_view kNoBreakSpace = "\u00A0";

// Meant for finished lines only; done earlier, it would let wrap break at a no-break space.
std::string with_plain_spaces(std::string line) {
  std::size_t at = 0;
  while ((at = line.find(kNoBreakSpace, at)) != std::string::npos) {
    line.replace(at, kNoBreakSpace.size(), " ");
    at += 1;
  }
  return line;
}

bool has_wide_text(std::string_view word) {
  std::size_t offset = 0;
  while (offset < word.size()) {
    if (code_point_width(next_code_point(word, offset)) == 2) {
      return true;
    }
  }
  return false;
}

// Pieces of at most `width` columns; zero-width marks stay with the character before them.
std::vector<std::string> split_word(std::string_view word, std::size_t width) {
  std::vector<std::string> pieces(1);
  std::size_t used = 0;
  std::size_t offset = 0;
  while (offset < word.size()) {
    const std::size_t start = offset;
    const std::size_t w = code_point_width(next_code_point(word, offset));
    // A piece is closed only once it holds something, so a two-column character still gets a place
    // when width is 1, and no piece is left empty.
    if (w > 0 && used + w > width && used > 0) {
      pieces.emplace_back();
      used = 0;
    }
    pieces.back().append(word.substr(start, offset - start));
    used += w;
  }
  return pieces;
}

} // namespace

std::vector<std::string> wrap(std::string_view text, std::size_t width, bool break_long_words) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view segment = text.substr(start, end - start);
    std::string line;
    std::size_t used = 0;
    std::size_t at = 0;
    bool any = false;
    // Puts one word on the line, starting a new line when it would run past the width.
    const auto place = [&](std::string_view piece, std::size_t piece_width) {
      // The 1 is the space between words. At width 10 with 6 columns used, a word of 3 still fits
      // (6+1+3) and one of 4 starts a new line. The first word goes on whatever its width.
      if (used > 0 && used + 1 + piece_width > width) {
        lines.push_back(with_plain_spaces(std::move(line)));
        line.clear();
        used = 0;
      }
      if (used > 0) {
        line += ' ';
        ++used;
      }
      line.append(piece);
      used += piece_width;
    };
    while (at <= segment.size()) {
      const std::size_t space = std::min(segment.find(' ', at), segment.size());
      const std::string_view word = segment.substr(at, space - at);
      // After the last word this lands past the segment's end, which stops the loop.
      at = space + 1;
      if (word.empty()) {
        if (space >= segment.size()) {
          break;
        }
        continue;
      }
      any = true;
      const std::size_t w = display_width(word);
      // Words with wide characters are cut even when break_long_words is off, since East Asian
      // text is usually written without spaces and would otherwise run on as one word.
      if (w > width && (break_long_words || has_wide_text(word))) {
        for (const auto& piece : split_word(word, width)) {
          place(piece, display_width(piece));
        }
        continue;
      }
      place(word, w);
    }
    // A blank stretch counts as a line only when a line feed ends it: "a\n\nb" gives three lines,
    // "a\n" one and empty text none.
    if (any || end < text.size()) {
      lines.push_back(with_plain_spaces(std::move(line)));
    }
    if (end >= text.size()) {
      break;
    }
    start = end + 1;
  }
  return lines;
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.append(piece);
  }
  return out;
}

Lines prefixed(Lines lines, std::string_view first, std::string_view rest) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view prefix = i == 0 ? first : rest;
    // An empty line gets the prefix without its trailing spaces, so "> " becomes ">".
    if (lines[i].empty()) {
      lines[i] = trim_end(prefix);
    } else {
      lines[i].insert(0, prefix);
    }
  }
  return lines;
}

} // namespace quenbrix::text::html_layout
