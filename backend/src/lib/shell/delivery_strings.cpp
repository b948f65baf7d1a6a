#include "shell/delivery_strings.h"

#include <algorithm>
#include <cstring>

namespace quenbrix {

namespace {

// Past the closing quote of the string token opening at `at`.
std::size_t past_string(std::string_view json, std::size_t at) {
  std::size_t from = at + 1;
  while (from < json.size()) {
    const void* found = std::memchr(json.data() + from, '"', json.size() - from);
    if (found == nullptr) {
      return json.size();
    }
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - json.data());
    std::size_t backslashes = 0;
    while (quote - backslashes > at + 1 && json[quote - backslashes - 1] == '\\') {
      ++backslashes;
    }
    if (backslashes % 2 == 0) {
      return quote + 1;
    }
    from = quote + 1;
  }
  return json.size();
}

struct Level {
  bool object = false;
  std::size_t items = 0; // in an array: the index of the item being read
  std::string_view key;  // in an object: the token of the key being read
};

std::string place_of(const std::vector<Level>& levels) {
  std::string place = "[";
  for (const Level& level : levels) {
    if (place.size() > 1) {
      place += ',';
    }
    if (level.object) {
      place.append(level.key);
    } else {
      place += std::to_string(level.items);
    }
  }
  place += ']';
  return place;
}

} // namespace

std::vector<StringToken> long_string_values(std::string_view json, std::size_t shortest) {
  std::vector<StringToken> found;
  std::vector<Level> levels;
  bool key_next = false;
  std::size_t i = 0;
  while (i < json.size()) {
    switch (json[i]) {
    case '{':
      levels.push_back({true, 0, {}});
      key_next = true;
      ++i;
      break;
    case '[':
      levels.push_back({false, 0, {}});
      key_next = false;
      ++i;
      break;
    case '}':
    case ']':
      if (!levels.empty()) {
        levels.pop_back();
      }
      key_next = false;
      ++i;
      break;
    case ',':
      if (!levels.empty() && levels.back().object) {
        key_next = true;
      } else if (!levels.empty()) {
        ++levels.back().items;
      }
      ++i;
      break;
    case ':':
      key_next = false;
      ++i;
      break;
    case '"': {
      const std::size_t end = past_string(json, i);
      if (key_next && !levels.empty()) {
        levels.back().key = json.substr(i, end - i);
      } else if (end - i >= shortest) {
        found.push_back({i, end, place_of(levels)});
      }
      i = end;
      break;
    }
    default:
      ++i;
    }
  }
  return found;
}

std::vector<std::string> text_pieces(std::string_view text, std::size_t piece_size) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  do {
    std::size_t end = std::min(text.size(), start + std::max<std::size_t>(piece_size, 1));
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      ++end;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end;
  } while (start < text.size());
  return pieces;
}

} // namespace quenbrix
