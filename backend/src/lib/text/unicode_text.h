#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Text helpers over UTF-8. Every length and cut here counts Unicode scalar values
// (code points), never bytes, unless the name says otherwise.
namespace quenbrix::text {

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Trimming by White_Space at both ends (or one end); nothing inside is touched.
std::string_view trim_view(std::string_view text);
std::string_view trim_start_view(std::string_view text);
std::string_view trim_end_view(std::string_view text);
std::string trim(std::string_view text);
std::string trim_end(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string decode_utf8_lossy(std::string_view bytes);

// Decodes the code point at `offset` of valid UTF-8 and advances `offset`.
// Returns U+FFFD (advancing one byte) for a byte that does not start a valid sequence.
char32_t next_code_point(std::string_view text, std::size_t& offset);

void append_utf8(std::string& out, char32_t code_point);

std::size_t code_point_count(std::string_view text);

// The first `count` code points of `text` (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t count);

// Byte offset of the code point with index `count` (text size when shorter).
std::size_t byte_offset_of_code_point(std::string_view text, std::size_t count);

// Number of UTF-16 code units the text takes.
std::size_t utf16_length(std::string_view text);

} // namespace quenbrix::text
