/*
 * Decodes a raw Deflate64 stream from memory into one growing string, which is also the window
 * that back-references copy from. The block loop reads a small header and hands over to a reader
 * for stored, fixed or dynamic blocks; the two Huffman kinds prepare their tables and then share
 * one symbol loop. Block readers return null on success or a failure text, while bit and symbol
 * readers return negative numbers that must be checked before the value is used. Input position,
 * leftover bits and output carry over between blocks, so everything has to be read in stream
 * order.
 */
#include "documents/deflate64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quenbrix::documents {

namespace {

constexpr int kMaxBits = 15;
constexpr int kMaxLiteralLengthCodes = 288;
constexpr int kMaxDistanceCodes = 32;

// Indexed by the length symbol minus 257. The last entry, symbol 285, starts at 3 and takes 16
// extra bits, so it covers 3 to 65538.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// The last entry with its 14 extra bits reaches 49153 + 16383 = 65536, the full window.
constexpr std::array<std::uint16_t, 32> kDistanceBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistanceExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                         4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                         10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// A canonical Huffman code: how many codes each length has, and the symbols in code order.
struct Huffman {
  // Entry 0 counts the symbols that have no code.
  std::array<std::uint16_t, kMaxBits + 1> count{};
  // Sorted by code length, then by symbol value; decode() relies on this order.
  std::array<std::uint16_t, kMaxLiteralLengthCodes> symbol{};
};

// Builds the code from the symbols' lengths. Returns the number of unused codes: negative
// for an over-subscribed set, positive for an incomplete one.
int build(Huffman& h, const std::uint8_t* lengths, int n) {
  h.count.fill(0);
  for (int s = 0; s < n; ++s) {
    ++h.count[lengths[s]];
  }
  // No symbol has a code, which counts as complete. A block of literals alone can thus have an
  // empty distance code; decoding with such a table gives -2.
  if (h.count[0] == n) {
    return 0;
  }
  // Codes still free at the current length; each further bit doubles them. Lengths 1, 2, 2 give 2
  // - 1 = 1, then 2 - 2 = 0, a complete code.
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) {
      return left;
    }
  }
  // Where the symbols of each length begin. Filling in rising symbol order gives equal lengths the
  // order that canonical codes require.
  std::array<std::uint16_t, kMaxBits + 1> offset{};
  for (int len = 1; len < kMaxBits; ++len) {
    offset[len + 1] = offset[len] + h.count[len];
  }
  for (int s = 0; s < n; ++s) {
    if (lengths[s] != 0) {
      h.symbol[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
    }
  }
  return left;
}

// Good for one run: run() moves the output away, and the reading state is not reset.
class Inflater {
public:
  Inflater(std::string_view in, std::size_t max_output) : in_(in), max_output_(max_output) {}

  Result<std::string> run() {
    bool last = false;
    while (!last) {
      const int header = bits(3);
      if (header < 0) {
        return fail("unexpected end of compressed data");
      }
      // The low bit marks the last block and the two above it give the type: header 5 (binary 101)
      // is a last block of type 2, dynamic.
      last = (header & 1) != 0;
      const char* fault = nullptr;
      switch (header >> 1) {
      case 0:
        fault = stored();
        break;
      case 1:
        fault = fixed();
        break;
      case 2:
        fault = dynamic();
        break;
      default:
        fault = "invalid block type";
      }
      if (fault != nullptr) {
        return fail(fault);
      }
    }
    // Input after the last block is left unread and is not an error.
    return std::move(out_);
  }

private:
  // The next `need` bits, least significant first; -1 past the end of the input.
  int bits(int need) {
    // Fewer than 8 bits are left over between calls and no caller asks for more than 16, so at
    // most 23 bits are held here. Asking for 0 bits gives 0 and reads nothing. After a -1 the
    // bytes taken in are not restored, so the caller has to give up.
    std::uint32_t value = bit_buffer_;
    while (bit_count_ < need) {
      if (in_pos_ >= in_.size()) {
        return -1;
      }
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[in_pos_++])) << bit_count_;
      bit_count_ += 8;
    }
    bit_buffer_ = need >= 32 ? 0 : value >> need;
    bit_count_ -= need;
    return static_cast<int>(value & ((std::uint32_t{1} << need) - 1));
  }

  // The next symbol of the code; -1 past the end of the input, -2 for a code not in use.
  int decode(const Huffman& h) {
    // `first` is the lowest code of the current length and `index` the place of its symbol. With
    // lengths 1, 2, 2, the bits 1, 0 miss at length 1, then give code 2 with first 2 and index 1,
    // so symbol[1] is the answer. Codes arrive with their highest bit first, hence the reading bit
    // by bit.
    int code = 0;
    int first = 0;
    int index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      const int bit = bits(1);
      if (bit < 0) {
        return -1;
      }
      code |= bit;
      const int count = h.count[len];
      if (code - count < first) {
        return h.symbol[index + (code - first)];
      }
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return -2;
  }

  // Makes room for `more` bytes, or tells there is none under the limit. The buffer grows by
  // doubling but never past the limit: left to itself, a string near a 256 MiB limit would
  // take 512 MiB for its next doubling. The string at least doubles whatever it is asked to
  // grow to, so past half the limit it goes straight to the limit.
  bool room_for(std::size_t more) {
    // Written as a subtraction because a sum could wrap; the first test keeps the subtraction
    // itself from wrapping.
    if (more > max_output_ || out_.size() > max_output_ - more) {
      return false;
    }
    const std::size_t needed = out_.size() + more;
    if (needed > out_.capacity()) {
      const std::size_t doubled = std::max(needed, 2 * out_.capacity());
      out_.reserve(doubled > max_output_ / 2 ? max_output_ : doubled);
    }
    return true;
  }

  const char* stored() {
    // A stored block starts on a byte boundary. The leftover bits belong to a byte already taken,
    // so dropping them leaves in_pos_ at the right place.
    bit_buffer_ = 0;
    bit_count_ = 0;
    if (in_.size() - in_pos_ < 4) {
      return "unexpected end of compressed data";
    }
    const auto byte = [&](std::size_t i) {
      return static_cast<unsigned>(static_cast<unsigned char>(in_[in_pos_ + i]));
    };
    const unsigned length = byte(0) | (byte(1) << 8);
    const unsigned complement = byte(2) | (byte(3) << 8);
    // A length of 0x0005 must be followed by 0xFFFA.
    if (length != (~complement & 0xFFFF)) {
      return "stored block length does not match its complement";
    }
    in_pos_ += 4;
    if (in_.size() - in_pos_ < length) {
      return "unexpected end of compressed data";
    }
    if (!room_for(length)) {
      return "decompressed data too large";
    }
    out_.append(in_.substr(in_pos_, length));
    in_pos_ += length;
    return nullptr;
  }

  const char* fixed() {
    // The fixed tables are built at the first such block and kept for later ones.
    if (!fixed_built_) {
      std::array<std::uint8_t, kMaxLiteralLengthCodes> lengths{};
      int s = 0;
      for (; s < 144; ++s) {
        lengths[s] = 8;
      }
      for (; s < 256; ++s) {
        lengths[s] = 9;
      }
      for (; s < 280; ++s) {
        lengths[s] = 7;
      }
      // Symbols 286 and 287 get codes only to make the set complete; codes() refuses them when
      // they turn up in the data.
      for (; s < kMaxLiteralLengthCodes; ++s) {
        lengths[s] = 8;
      }
      (void)build(fixed_literals_, lengths.data(), kMaxLiteralLengthCodes);
      lengths.fill(5);
      (void)build(fixed_distances_, lengths.data(), kMaxDistanceCodes);
      fixed_built_ = true;
    }
    return codes(fixed_literals_, fixed_distances_);
  }

  const char* dynamic() {
    const int literal_count = bits(5);
    const int distance_count = bits(5);
    const int length_code_count = bits(4);
    if (literal_count < 0 || distance_count < 0 || length_code_count < 0) {
      return "unexpected end of compressed data";
    }
    const int nlen = literal_count + 257;
    const int ndist = distance_count + 1;
    const int ncode = length_code_count + 4;
    // The distance count needs no such test: five bits plus one give at most 32, and all 32
    // distance codes are valid here.
    if (nlen > 286) {
      return "too many length codes";
    }
    // Code lengths are sent in this order, and those not sent stay 0.
    static constexpr std::array<std::uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::array<std::uint8_t, kMaxLiteralLengthCodes + kMaxDistanceCodes> lengths{};
    for (int i = 0; i < ncode; ++i) {
      const int len = bits(3);
      if (len < 0) {
        return "unexpected end of compressed data";
      }
      lengths[kOrder[i]] = static_cast<std::uint8_t>(len);
    }
    Huffman code_lengths;
    if (build(code_lengths, lengths.data(), 19) != 0) {
      return "incomplete code-length code";
    }
    lengths.fill(0);
    int index = 0;
    // Literal and distance lengths form one sequence, so a repeat may run across the border
    // between them.
    while (index < nlen + ndist) {
      int symbol = decode(code_lengths);
      if (symbol < 0) {
        return symbol == -1 ? "unexpected end of compressed data" : "invalid code-length code";
      }
      if (symbol < 16) {
        lengths[index++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      std::uint8_t repeated = 0;
      int times = 0;
      // Symbol 16 repeats the previous length 3 to 6 times, 17 gives 3 to 10 zeros and 18 gives 11
      // to 138 zeros.
      if (symbol == 16) {
        if (index == 0) {
          return "repeat with no previous length";
        }
        repeated = lengths[index - 1];
        times = bits(2);
        // The end of input is kept apart, since 3 + -1 would pass for a repeat of 2.
        times = times < 0 ? -1 : 3 + times;
      } else if (symbol == 17) {
        times = bits(3);
        times = times < 0 ? -1 : 3 + times;
      } else {
        times = bits(7);
        times = times < 0 ? -1 : 11 + times;
      }
      if (times < 0) {
        return "unexpected end of compressed data";
      }
      // Tested before writing, so that a repeat cannot run past the announced lengths.
      if (index + times > nlen + ndist) {
        return "too many code lengths";
      }
      while (times-- > 0) {
        lengths[index++] = repeated;
      }
    }
    // Without this code the block could never end.
    if (lengths[256] == 0) {
      return "no end-of-block code";
    }
    // An incomplete code is allowed only when it is a single code of one bit.
    Huffman literals;
    int left = build(literals, lengths.data(), nlen);
    if (left < 0 || (left > 0 && literals.count[0] + literals.count[1] != nlen)) {
      return "invalid literal/length code";
    }
    Huffman distances;
    left = build(distances, lengths.data() + nlen, ndist);
    if (left < 0 || (left > 0 && distances.count[0] + distances.count[1] != ndist)) {
      return "invalid distance code";
    }
    return codes(literals, distances);
  }

  const char* codes(const Huffman& literals, const Huffman& distances) {
    for (;;) {
      int symbol = decode(literals);
      if (symbol < 0) {
        return symbol == -1 ? "unexpected end of compressed data" : "invalid literal/length code";
      }
      if (symbol < 256) {
        if (!room_for(1)) {
          return "decompressed data too large";
        }
        out_ += static_cast<char>(symbol);
        continue;
      }
      if (symbol == 256) {
        return nullptr;
      }
      symbol -= 257;
      if (symbol >= static_cast<int>(kLengthBase.size())) {
        return "invalid length symbol";
      }
      // Symbol 266 becomes index 9: base 13 and one extra bit, so a length of 13 or 14. The
      // length's extra bits come before the distance symbol, and the distance's extra bits after
      // it.
      const int length_extra = bits(kLengthExtra[symbol]);
      if (length_extra < 0) {
        return "unexpected end of compressed data";
      }
      const std::size_t length = kLengthBase[symbol] + static_cast<std::size_t>(length_extra);
      const int distance_symbol = decode(distances);
      if (distance_symbol < 0) {
        return distance_symbol == -1 ? "unexpected end of compressed data"
                                     : "invalid distance code";
      }
      const int distance_extra = bits(kDistanceExtra[distance_symbol]);
      if (distance_extra < 0) {
        return "unexpected end of compressed data";
      }
      const std::size_t distance =
          kDistanceBase[distance_symbol] + static_cast<std::size_t>(distance_extra);
      // The output holds all earlier blocks, so a distance may reach back across block borders but
      // not before the first byte.
      if (distance > out_.size()) {
        return "distance reaches before the start of the data";
      }
      if (!room_for(length)) {
        return "decompressed data too large";
      }
      // Byte by byte: a copy may overlap the bytes it produces.
      std::size_t from = out_.size() - distance;
      // With the output ending in "ab", distance 2 and length 5 append "ababa".
      for (std::size_t i = 0; i < length; ++i) {
        out_ += out_[from + i];
      }
    }
  }

  std::string_view in_;
  std::size_t in_pos_ = 0;
  std::uint32_t bit_buffer_ = 0;
  int bit_count_ = 0;
  std::size_t max_output_;
  std::string out_;
  bool fixed_built_ = false;
  Huffman fixed_literals_;
  Huffman fixed_distances_;
};

} // namespace

Result<std::string> inflate64(std::string_view compressed, std::size_t max_output) {
  return Inflater(compressed, max_output).run();
}

} // namespace quenbrix::documents
