#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "json/decoder.h"

// How deep a JSON value from outside may nest: model replies, provider answers, files in the
// data folder and the page's commands alike. Writing, copying and comparing a value recurse
// once per level, so this bound is what keeps them on a thread's stack. Real documents stay
// under twenty levels; at 128 the deepest of those walks needs under 64 KiB of stack (under
// 512 KiB in a sanitized build), against the 8 MiB a thread gets.
namespace quenbrix::json {

inline constexpr std::size_t max_json_depth = 128;

// True when arrays and objects in JSON text nest deeper than max_json_depth. It counts the
// brackets outside strings, which for JSON text is exactly its nesting; for other text the
// answer may go either way and does not matter, such text does not parse anyway.
bool nests_too_deep(std::string_view text);

// `text` as one JSON value; none when it is not JSON or nests deeper than max_json_depth.
std::optional<Json> parse_json(std::string_view text);

// `text` as one JSON value with every array and object deeper than max_json_depth left out;
// none when it is not JSON. Tells what a value too deep to take was meant to be, so the
// caller can answer it, without ever holding the deep part.
std::optional<Json> parse_json_outline(std::string_view text);

} // namespace quenbrix::json
