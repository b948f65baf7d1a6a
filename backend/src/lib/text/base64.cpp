#include "text/base64.h"

#include <array>
#include <cstdint>

namespace quenbrix::text {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) {
    v = kNotInAlphabet;
  }
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> kValues = make_values();

Failure invalid_symbol(unsigned char byte, std::size_t offset) {
  return fail("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) +
              ".");
}

// The last group: two to four symbols, then "=" up to a whole group. Gives the bytes
// appended to `out`, or why the group is refused.
Status decode_last_group(std::string_view text, std::size_t start, std::string& out) {
  std::uint32_t group = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  for (std::size_t offset = start; offset < text.size(); ++offset) {
    const auto byte = static_cast<unsigned char>(text[offset]);
    if (byte == '=') {
      // Padding never stands for one of the first two symbols of a group.
      if (offset - start < 2) {
        return invalid_symbol(byte, offset);
      }
      if (padding++ == 0) {
        first_padding = offset;
      }
      continue;
    }
    // A symbol after padding: the padding was in the wrong place.
    if (padding > 0) {
      return invalid_symbol('=', first_padding);
    }
    const std::uint8_t value = kValues[byte];
    if (value == kNotInAlphabet) {
      return invalid_symbol(byte, offset);
    }
    group |= static_cast<std::uint32_t>(value) << (18 - 6 * symbols);
    ++symbols;
  }
  if (symbols < 2) {
    return fail("Invalid input length: " + std::to_string(start + symbols));
  }
  if ((symbols + padding) % 4 != 0) {
    return fail("Invalid padding");
  }
  // Two symbols carry one byte and three carry two; the bits left over must be zero, or
  // two different texts would decode to the same bytes.
  const std::uint32_t unused_mask = symbols == 2 ? 0xFFFF : symbols == 3 ? 0xFF : 0;
  if ((group & unused_mask) != 0) {
    const std::size_t last = start + symbols - 1;
    return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) +
                ", offset " + std::to_string(last) + ".");
  }
  for (std::size_t k = 0; k + 1 < symbols; ++k) {
    out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
  }
  return {};
}

} // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t group = at(i) << 16;
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t group = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.empty()) {
    return std::string();
  }
  // A stray last character, such as a line end, is named before anything else.
  const std::size_t rest = text.size() % 4;
  if (rest == 1) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last != '=' && kValues[last] == kNotInAlphabet) {
      return invalid_symbol(last, text.size() - 1);
    }
  }
  // Every whole group but the last holds four symbols and no padding.
  const std::size_t last_group = rest == 0 ? text.size() - 4 : text.size() - rest;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group_start = 0; group_start < last_group; group_start += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto byte = static_cast<unsigned char>(text[group_start + k]);
      const std::uint8_t value = kValues[byte];
      if (value == kNotInAlphabet) {
        return invalid_symbol(byte, group_start + k);
      }
      group = (group << 6) | value;
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    out += static_cast<char>((group >> 8) & 0xFF);
    out += static_cast<char>(group & 0xFF);
  }
  if (Status last = decode_last_group(text, last_group, out); !last) {
    return last.failure();
  }
  return out;
}

} // namespace quenbrix::text
