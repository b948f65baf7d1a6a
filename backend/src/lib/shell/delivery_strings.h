#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The long strings of a long delivery (an answer or a channel message) go to the page apart
// from the rest of its JSON, each as script strings the page joins: the page then parses only
// what is left. Parsing the 60 MB of a conversation of forty pictures held the page for 50 ms,
// on top of joining it whole.
namespace quenbrix {

// A long delivery's string tokens of at least this many bytes go apart.
inline constexpr std::size_t kLongDeliveryString = 1 << 16;

// A string value in JSON text: its token, quotes included, and its place as a JSON list of
// keys and indices from the top of the text down.
struct StringToken {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string place;
};

// Appends `text` as the inside of a single-quoted script string that reads as `text`; or, when
// `text` is the inside of a JSON string, as one that reads as that JSON string: its escapes
// are script escapes too, so its backslashes stay as they are.
enum class Backslashes { characters, escapes };
void append_script_quoted(std::string& out, std::string_view text, Backslashes backslashes);

// The string values (never keys) of compact JSON text whose tokens run at least `shortest`
// bytes, in order.
std::vector<StringToken> long_string_values(std::string_view json, std::size_t shortest);

// `text` cut into the insides of single-quoted script strings of about `piece_size` bytes
// each, quoted as `append_script_quoted` does, which read as its pieces. A piece never ends
// inside a character, nor inside an escape where the backslashes are escapes (the inside of
// a JSON string).
std::vector<std::string> script_pieces(std::string_view text, std::size_t piece_size,
                                       Backslashes backslashes);

} // namespace quenbrix
