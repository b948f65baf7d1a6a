#include "json/depth_limit.h"

namespace quenbrix::json {

namespace {

// Where the string whose opening quote is at `open` ends: just after its closing quote, or
// the end of the text.
std::size_t after_string(std::string_view text, std::size_t open) {
  std::size_t quote = open;
  while ((quote = text.find('"', quote + 1)) != std::string_view::npos) {
    std::size_t backslashes = 0;
    while (text[quote - 1 - backslashes] == '\\') {
      ++backslashes;
    }
    if (backslashes % 2 == 0) {
      return quote + 1;
    }
  }
  return text.size();
}

// The parser leaves a placeholder under the key of an array it was told to drop. The outline
// is shallow by then, so walking it is safe.
void remove_placeholders(Json& value) {
  if (value.is_object()) {
    for (auto member = value.begin(); member != value.end();) {
      if (member->is_discarded()) {
        member = value.erase(member);
      } else {
        remove_placeholders(*member);
        ++member;
      }
    }
  } else if (value.is_array()) {
    for (Json& element : value) {
      remove_placeholders(element);
    }
  }
}

} // namespace

bool nests_too_deep(std::string_view text) {
  // Every level of JSON text takes two brackets, so most stream chunks need no look.
  if (text.size() < 2 * (max_json_depth + 1)) {
    return false;
  }
  std::size_t depth = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    switch (text[at]) {
    case '"':
      at = after_string(text, at);
      continue;
    case '[':
    case '{':
      if (++depth > max_json_depth) {
        return true;
      }
      break;
    case ']':
    case '}':
      depth -= depth > 0 ? 1 : 0;
      break;
    default:
      break;
    }
    ++at;
  }
  return false;
}

std::optional<Json> parse_json(std::string_view text) {
  if (nests_too_deep(text)) {
    return std::nullopt;
  }
  try {
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
      return std::nullopt;
    }
    return value;
  } catch (const std::exception&) {
    // Text too large to hold is refused like text that does not parse.
    return std::nullopt;
  }
}

std::optional<Json> parse_json_outline(std::string_view text) {
  // The parser calls this with the number of levels around the value; false drops it.
  const Json::parser_callback_t keep_shallow = [](int levels_around, Json::parse_event_t event,
                                                  Json&) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    return !opens || static_cast<std::size_t>(levels_around) < max_json_depth;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), keep_shallow, false);
    if (value.is_discarded()) {
      return std::nullopt;
    }
    remove_placeholders(value);
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

} // namespace quenbrix::json
