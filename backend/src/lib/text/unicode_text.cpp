/*
 * Reads and writes UTF-8 by hand. valid_sequence_length is the single judge of what is well
 * formed; decode_valid relies on its answer and does no checks. next_code_point joins the two, and
 * trimming, counting and cutting all step through it, so they agree on where characters begin.
 * Validation and lossy decoding use the length directly because they need no decoded value.
 */
#include "text/unicode_text.h"

#include <cstdint>
#include <cstring>

namespace quenbrix::text {

namespace {

// Length of a valid sequence starting at `offset`, or 0 with `consumed` set to the
// maximal invalid subpart that must be replaced.
std::size_t valid_sequence_length(std::string_view s, std::size_t offset, std::size_t& consumed) {
  // The offset must lie inside the string, as the lead byte is read before any bounds check. The
  // cast matters because char may be signed, which would make bytes from 0x80 up compare as
  // negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(offset);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t need = 0;
  // Only the second byte ever has a tighter range. After E0 and F0 it shuts out overlong forms,
  // after ED the surrogates, and after F4 values above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2, high = 0x9F;
  } else if (lead == 0xF0) {
    need = 3, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, high = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 upwards can never begin a sequence, so exactly one
    // byte is replaced.
    consumed = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const std::size_t at = offset + i;
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (at >= s.size() || byte(at) < lo || byte(at) > hi) {
      // The i bytes before the failing one form the invalid part. For E2 82 41 the check fails at
      // i = 2, so two bytes are replaced and 41 is read afresh as "A". A sequence cut off by the
      // end of the text is handled the same way.
      consumed = i;
      return 0;
    }
  }
  return need + 1;
}

// The length must come from valid_sequence_length. Each step drops the marker bits and joins the
// rest: E2 82 AC gives 0x2000, 0x80 and 0x2C, which is U+20AC.
char32_t decode_valid(std::string_view s, std::size_t offset, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[offset + i]); };
  switch (length) {
  case 1:
    return byte(0);
  case 2:
    return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
  case 3:
    return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  default:
    return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
           (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

} // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

char32_t next_code_point(std::string_view text, std::size_t& offset) {
  std::size_t consumed = 0;
  const std::size_t length = valid_sequence_length(text, offset, consumed);
  if (length == 0) {
    // Moves one byte, not the whole invalid part: E2 82 41 yields U+FFFD twice here, but once in
    // decode_utf8_lossy. Counts on undecoded text can therefore differ from counts after decoding.
    offset += 1;
    return 0xFFFD;
  }
  const char32_t c = decode_valid(text, offset, length);
  offset += length;
  return c;
}

std::string_view trim_start_view(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    // A separate cursor, so that offset still points at the first character to keep when the loop
    // stops.
    std::size_t next = offset;
    if (!is_white_space(next_code_point(text, next))) {
      break;
    }
    offset = next;
  }
  return text.substr(offset);
}

std::string_view trim_end_view(std::string_view text) {
  std::size_t end = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const char32_t c = next_code_point(text, offset);
    if (!is_white_space(c)) {
      // Scans forward and remembers the byte after the last character that is not white space.
      // Text made up of white space alone leaves end at 0 and gives an empty view.
      end = offset;
    }
  }
  return text.substr(0, end);
}

std::string_view trim_view(std::string_view text) { return trim_end_view(trim_start_view(text)); }
std::string trim(std::string_view text) { return std::string(trim_view(text)); }
std::string trim_end(std::string_view text) { return std::string(trim_end_view(text)); }

bool is_valid_utf8(std::string_view bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // Stored texts are mostly ASCII (data URLs are all of it): eight bytes a step.
    while (offset + 8 <= bytes.size()) {
      std::uint64_t word;
      // memcpy reads the word without needing alignment. The mask tests the top bit of all eight
      // bytes, so byte order does not matter.
      std::memcpy(&word, bytes.data() + offset, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) {
        break;
      }
      offset += 8;
    }
    // The fast loop may stop exactly at the end, where valid_sequence_length would read past the
    // text. Otherwise one sequence is checked and the fast loop gets another try.
    if (offset >= bytes.size()) {
      break;
    }
    std::size_t consumed = 0;
    const std::size_t length = valid_sequence_length(bytes, offset, consumed);
    if (length == 0) {
      return false;
    }
    offset += length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t length = valid_sequence_length(bytes, offset, consumed);
    if (length == 0) {
      // U+FFFD takes three bytes and may replace a single one, so the output can outgrow the
      // reserved size.
      out += "\xEF\xBF\xBD";
      offset += consumed;
    } else {
      out.append(bytes.substr(offset, length));
      offset += length;
    }
  }
  return out;
}

// The value picks the shortest form, one to four bytes: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < text.size(); ++count) {
    next_code_point(text, offset);
  }
  return count;
}

// Stops early at the end of the text. For "éa" a count of 1 gives offset 2, so a cut made here
// never splits a character.
std::size_t byte_offset_of_code_point(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count && offset < text.size(); ++i) {
    next_code_point(text, offset);
  }
  return offset;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  return text.substr(0, byte_offset_of_code_point(text, count));
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    // Code points from 0x10000 up need a surrogate pair in UTF-16; U+1F600 counts as 2.
    units += next_code_point(text, offset) >= 0x10000 ? 2 : 1;
  }
  return units;
}

} // namespace quenbrix::text
