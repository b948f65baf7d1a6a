#include "shell/delivery_strings.h"

#include <algorithm>
#include <cstring>

namespace quenbrix {

namespace {

// How many backslashes run right before `at`, not counting any before `from`. An even run
// leaves the character at `at` as it is; an odd one escapes it.
std::size_t backslashes_before(std::string_view text, std::size_t at, std::size_t from) {
  std::size_t run = 0;
  while (at - run > from && text[at - run - 1] == '\\') {
    ++run;
  }
  return run;
}

// Past the closing quote of the string token opening at `at`.
std::size_t past_string(std::string_view json, std::size_t at) {
  std::size_t from = at + 1;
  while (from < json.size()) {
    const void* found = std::memchr(json.data() + from, '"', json.size() - from);
    if (found == nullptr) {
      return json.size();
    }
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - json.data());
    if (backslashes_before(json, quote, at + 1) % 2 == 0) {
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

// `cut`, or the first place after it that is not inside a character, nor inside an escape
// where the backslashes are escapes.
std::size_t safe_cut(std::string_view inside, std::size_t cut, Backslashes backslashes) {
  while (cut < inside.size() && (static_cast<unsigned char>(inside[cut]) & 0xC0) == 0x80) {
    ++cut;
  }
  if (backslashes == Backslashes::characters) {
    return cut;
  }
  // An escape is at most six bytes: \uXXXX.
  for (std::size_t back = 1; back <= 5 && back <= cut; ++back) {
    const std::size_t at = cut - back;
    // A backslash not itself escaped starts an escape.
    if (inside[at] == '\\' && backslashes_before(inside, at, 0) % 2 == 0) {
      const std::size_t length = at + 1 < inside.size() && inside[at + 1] == 'u' ? 6 : 2;
      return std::min(inside.size(), std::max(cut, at + length));
    }
  }
  return cut;
}

} // namespace

void append_script_quoted(std::string& out, std::string_view text, Backslashes backslashes) {
  const bool quote_backslashes = backslashes == Backslashes::characters;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool separator = c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                           (text[i + 2] == '\xA8' || text[i + 2] == '\xA9');
    if (c != '\'' && !(c == '\\' && quote_backslashes) && !separator) {
      continue;
    }
    out.append(text.data() + run, i - run);
    if (separator) {
      // Line and paragraph separators ended script lines in older engines.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back('\\');
      out.push_back(c);
    }
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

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

std::vector<std::string> script_pieces(std::string_view text, std::size_t piece_size,
                                       Backslashes backslashes) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  do {
    const std::size_t end = safe_cut(
        text, std::min(text.size(), start + std::max<std::size_t>(piece_size, 1)), backslashes);
    std::string piece;
    piece.reserve(end - start + 16);
    append_script_quoted(piece, text.substr(start, end - start), backslashes);
    pieces.push_back(std::move(piece));
    start = end;
  } while (start < text.size());
  return pieces;
}

} // namespace quenbrix
