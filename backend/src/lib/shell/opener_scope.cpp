/*
 * Tests an address against wildcard patterns and words the refusal. Blank and control bytes are
 * rejected before the patterns run, so no star can admit them; an empty scope admits nothing.
 */
#include "shell/opener_scope.h"

namespace quenbrix {

bool matches_glob(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: the last "*" seen.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // Let the last star take one more character and retry after it: for a*bc against abbc, it
      // first takes nothing, then b.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

bool in_opener_scope(const std::vector<std::string>& scope, std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) {
      return false;
    }
  }
  for (const std::string& pattern : scope) {
    if (matches_glob(pattern, url)) {
      return true;
    }
  }
  return false;
}

std::string opener_refusal_text(std::string_view url) {
  return "Not allowed to open url " + std::string(url);
}

} // namespace quenbrix
