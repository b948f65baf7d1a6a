/*
 * Looks through the lowercased start of a page for a meta tag whose charset label names a known
 * encoding, and returns that label in lower case. Each tag is cut out as text, charset_value pulls
 * a candidate from it and encoding_for_label decides whether it counts. A tag that fails either
 * step is passed over, so a later one can still answer.
 */
#include "text/html_charset.h"

#include "text/charset.h"

namespace quenbrix::text {

namespace {

constexpr std::size_t kPrescanBytes = 1024;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The value after "charset" and "=" in `tag`, quoted or bare.
std::optional<std::string> charset_value(std::string_view tag) {
  std::size_t at = 0;
  while ((at = tag.find("charset", at)) != std::string_view::npos) {
    std::size_t i = at + 7;
    at = i;
    while (i < tag.size() && is_space(tag[i])) {
      ++i;
    }
    // The word can also stand as a value, as in name="charset"; without "=" after it the search
    // goes on from there.
    if (i >= tag.size() || tag[i] != '=') {
      continue;
    }
    ++i;
    while (i < tag.size() && is_space(tag[i])) {
      ++i;
    }
    if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
      ++i;
    }
    const std::size_t start = i;
    while (i < tag.size() && !is_space(tag[i]) && tag[i] != '"' && tag[i] != '\'' &&
           tag[i] != ';' && tag[i] != '>' && tag[i] != '/') {
      ++i;
    }
    if (i > start) {
      return std::string(tag.substr(start, i - start));
    }
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> sniff_html_charset(std::string_view bytes) {
  const std::string head = ascii_lower(bytes.substr(0, kPrescanBytes));
  std::size_t at = 0;
  while ((at = head.find("<meta", at)) != std::string::npos) {
    const std::size_t end = head.find('>', at);
    // A tag cut off by the prescan limit runs to the end of head. The view points into head, which
    // has to outlive it.
    const std::string_view tag =
        std::string_view(head).substr(at, end == std::string::npos ? std::string::npos : end - at);
    at += 5;
    const auto label = charset_value(tag);
    if (!label) {
      continue;
    }
    const auto encoding = encoding_for_label(*label);
    if (!encoding) {
      continue;
    }
    if (*encoding == "UTF-16LE" || *encoding == "UTF-16BE") {
      return std::string("utf-8");
    }
    return *label;
  }
  return std::nullopt;
}

} // namespace quenbrix::text
