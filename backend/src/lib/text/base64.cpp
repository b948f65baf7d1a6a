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

Failure invalid_byte(unsigned char byte, std::size_t offset) {
  return fail("Invalid byte " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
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
  if (text.size() % 4 != 0) {
    return fail("Invalid input length.");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group_start = 0; group_start < text.size(); group_start += 4) {
    const bool last_group = group_start + 4 == text.size();
    std::uint32_t group = 0;
    std::size_t symbols = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t offset = group_start + k;
      const auto byte = static_cast<unsigned char>(text[offset]);
      if (byte == '=') {
        // Padding only closes the last group, after at least two symbols, and runs to the
        // end.
        if (!last_group || k < 2) {
          return invalid_byte(byte, offset);
        }
        for (std::size_t p = offset; p < text.size(); ++p) {
          if (text[p] != '=') {
            return invalid_byte(static_cast<unsigned char>(text[p]), p);
          }
        }
        break;
      }
      const std::uint8_t value = kValues[byte];
      if (value == kNotInAlphabet) {
        return invalid_byte(byte, offset);
      }
      group |= static_cast<std::uint32_t>(value) << (18 - 6 * k);
      ++symbols;
    }
    // Two symbols carry one byte and three carry two; the bits left over must be zero, or
    // two different texts would decode to the same bytes.
    const std::uint32_t unused_mask = symbols == 2 ? 0xFFFF : symbols == 3 ? 0xFF : 0;
    if ((group & unused_mask) != 0) {
      const std::size_t offset = group_start + symbols - 1;
      return fail("Invalid last symbol " +
                  std::to_string(static_cast<unsigned char>(text[offset])) + ", offset " +
                  std::to_string(offset) + ".");
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    if (symbols >= 3) {
      out += static_cast<char>((group >> 8) & 0xFF);
    }
    if (symbols == 4) {
      out += static_cast<char>(group & 0xFF);
    }
  }
  return out;
}

} // namespace quenbrix::text
