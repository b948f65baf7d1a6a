#include "shell/call_strings.h"

#include <utility>

#include "text/unicode_text.h"

namespace quenbrix {

namespace {

// The value a place names, or null when the arguments have no such place.
json::Json* value_at(json::Json& args, const json::Json& place) {
  if (!place.is_array()) {
    return nullptr;
  }
  json::Json* value = &args;
  for (const json::Json& step : place) {
    if (step.is_string() && value->is_object()) {
      const auto found = value->find(step.get_ref<const std::string&>());
      if (found == value->end()) {
        return nullptr;
      }
      value = &*found;
    } else if (step.is_number_unsigned() && value->is_array()) {
      const auto index = step.get<std::uint64_t>();
      if (index >= value->size()) {
        return nullptr;
      }
      value = &(*value)[static_cast<std::size_t>(index)];
    } else {
      return nullptr;
    }
  }
  return value;
}

} // namespace

Status place_call_strings(json::Json& message, std::vector<std::string> strings) {
  static const json::Json no_places = json::Json::array();
  const auto named = message.is_object() ? message.find("strings") : message.end();
  const json::Json& places = named == message.end() ? no_places : *named;
  if (!places.is_array() || places.size() != strings.size()) {
    return fail("its long texts did not arrive whole");
  }
  if (strings.empty()) {
    return {};
  }
  const auto args = message.find("args");
  if (args == message.end()) {
    return fail("its long texts have no place");
  }
  for (std::size_t i = 0; i < strings.size(); ++i) {
    json::Json* value = value_at(*args, places[i]);
    // Null, as the page leaves it; or the string itself, had it been written into the JSON.
    if (value == nullptr || !(value->is_null() || value->is_string())) {
      return fail("its long texts have no place");
    }
    // The shell's conversion of a page string gives U+FFFD for a lone surrogate; anything
    // else is no text.
    if (!text::is_valid_utf8(strings[i])) {
      return fail("a long text is not valid UTF-8");
    }
    *value = std::move(strings[i]);
  }
  return {};
}

} // namespace quenbrix
