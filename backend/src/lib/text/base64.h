#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

// Standard base64 (alphabet with "+" and "/", "=" padding), strict on input.
namespace quenbrix::text {

std::string base64_encode(std::string_view bytes);

// Accepts only canonical text: a length that is a multiple of four, padding where the last
// group is short and nowhere else, no white space, and zero bits in the unused low bits of
// the last symbol. Fails with one of "Invalid symbol {byte}, offset {offset}.", "Invalid
// input length: {length}", "Invalid last symbol {byte}, offset {offset}." and "Invalid
// padding"; the first wrong symbol is named, except that a stray single last character is
// named before anything else.
Result<std::string> base64_decode(std::string_view text);

} // namespace quenbrix::text
