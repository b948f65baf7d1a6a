#pragma once

#include <cstddef>
#include <string>

// JSON texts nested as deep as a test needs.
namespace quenbrix::testing {

// `levels` arrays, one inside the other.
inline std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// `levels` objects, each holding the next under "a"; the innermost is empty.
inline std::string nested_objects(std::size_t levels) {
  std::string text;
  text.reserve(levels * 6);
  for (std::size_t i = 1; i < levels; ++i) {
    text += "{\"a\":";
  }
  return text + "{}" + std::string(levels - 1, '}');
}

} // namespace quenbrix::testing
