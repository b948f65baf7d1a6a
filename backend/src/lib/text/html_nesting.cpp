/*
 * Copies HTML in one pass over the raw characters, keeping a count of open elements and leaving
 * out start tags once the count has reached the limit. No tree is built: each "<" is judged on the
 * spot as a comment, plain text, an end tag or a start tag. Comments and the content of raw-text
 * elements are copied whole, so that a "<" inside them is not taken for a tag. A second counter
 * tracks whether the scan is inside SVG or MathML, where a closing slash has a meaning.
 */
#include "text/html_nesting.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quenbrix::text {

namespace {

// Elements that never hold others or that the parser closes on its own when the next one
// starts; counting them would overstate the depth of ordinary pages.
constexpr std::array<std::string_view, 37> kUncounted = {
    "area",  "base",  "br",     "col",      "embed",    "hr",      "img",  "input",
    "link",  "meta",  "param",  "source",   "track",    "wbr",     "p",    "li",
    "dt",    "dd",    "option", "optgroup", "tr",       "td",      "th",   "thead",
    "tbody", "tfoot", "rp",     "rt",       "colgroup", "caption", "html", "head",
    "body",  "frame", "keygen", "image",    "basefont"};

// Their content is text up to the matching end tag.
constexpr std::array<std::string_view, 6> kRawText = {"script", "style", "textarea",
                                                      "title",  "xmp",   "plaintext"};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == ':' || c == '_';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The end of the tag starting at `at` ("<"), past its ">", honouring quoted attributes.
std::size_t tag_end(std::string_view html, std::size_t at) {
  // A ">" inside quotes does not end the tag, as in title="a>b". When the quote or the tag is
  // never closed, the rest of the input counts as the tag.
  char quote = 0;
  for (std::size_t i = at + 1; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return html.size();
}

} // namespace

std::string limit_html_nesting(std::string_view html, std::size_t max_depth) {
  std::string out;
  // The output is made only of pieces of the input, so it never outgrows this reservation.
  out.reserve(html.size());
  std::size_t depth = 0;
  // Inside SVG or MathML, "<x/>" really closes itself; in HTML it opens an element.
  std::size_t foreign = 0;
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    if (html.substr(lt, 4) == "<!--") {
      const std::size_t close = html.find("-->", lt + 4);
      // An unclosed comment takes in the rest of the page.
      const std::size_t end = close == std::string_view::npos ? html.size() : close + 3;
      out.append(html.substr(lt, end - lt));
      i = end;
      continue;
    }
    const bool closing = lt + 1 < html.size() && html[lt + 1] == '/';
    std::size_t name_start = lt + (closing ? 2 : 1);
    std::size_t name_end = name_start;
    while (name_end < html.size() && is_name_char(html[name_end])) {
      ++name_end;
    }
    // Not a tag name, as in "a < b", "<3" or a doctype: the "<" is copied and the scan goes on
    // right after it. The first test also keeps html[name_start] within bounds when the input ends
    // here.
    if (name_end == name_start || !(std::isalpha(static_cast<unsigned char>(html[name_start])))) {
      out += '<';
      i = lt + 1;
      continue;
    }
    const std::string name = lower(html.substr(name_start, name_end - name_start));
    const std::size_t end = tag_end(html, lt);
    const std::string_view tag = html.substr(lt, end - lt);
    const bool counted = std::find(kUncounted.begin(), kUncounted.end(), name) == kUncounted.end();
    const bool self_closing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    const bool is_foreign_root = name == "svg" || name == "math";
    i = end;
    if (closing) {
      // Both counters are unsigned, so a stray end tag must not take them below zero.
      if (is_foreign_root && foreign > 0) {
        --foreign;
      }
      if (counted && depth > 0) {
        --depth;
      }
      out.append(tag);
      continue;
    }
    if (std::find(kRawText.begin(), kRawText.end(), name) != kRawText.end()) {
      const std::string close_tag = "</" + name;
      std::size_t close = i;
      for (;;) {
        close = html.find("</", close);
        // The end tag is matched without regard to case, so "</SCRIPT" ends a script; any other
        // "</" is content. Without a match the content runs to the end of the input.
        if (close == std::string_view::npos ||
            lower(html.substr(close, close_tag.size())) == close_tag) {
          break;
        }
        close += 2;
      }
      const std::size_t stop = close == std::string_view::npos ? html.size() : close;
      out.append(tag);
      out.append(html.substr(i, stop - i));
      // Stops in front of the end tag, which the next round of the outer loop reads like any
      // other.
      i = stop;
      continue;
    }
    // These tags open no level and are copied at any depth. A slash counts only for svg or math
    // themselves and inside them: a "<path/>" there closes itself, while a "<div/>" in HTML is
    // counted as open.
    if (!counted || (self_closing && (foreign > 0 || is_foreign_root))) {
      out.append(tag);
      continue;
    }
    if (is_foreign_root) {
      ++foreign;
    }
    // With max_depth 2, three nested div tags around "x" keep the first two, met at depths 0 and
    // 1; the third is left out and "x" is still copied.
    if (depth >= max_depth) {
      continue; // dropped; its content stays
    }
    ++depth;
    out.append(tag);
  }
  return out;
}

} // namespace quenbrix::text
