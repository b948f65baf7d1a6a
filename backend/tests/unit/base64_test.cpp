/*
 * Checks base64_encode and base64_decode against fixed pairs, against each other and against texts
 * that must be refused. Decoding is strict, and its failure texts are compared whole: they give
 * the offending symbol as a decimal byte value and its offset from 0.
 */
#include <gtest/gtest.h>

#include "text/base64.h"

namespace quenbrix::text {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // The last pair reaches the two symbols that are not letters or digits: FB FF BF splits into the
  // six-bit values 62, 63, 62, 63, which are written +/+/.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    const Result<std::string> decoded = base64_decode(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, EveryByteValueAndLengthSurvivesARoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes += static_cast<char>(i);
  }
  for (std::size_t length = 0; length <= bytes.size(); length += 1) {
    // Parts are taken from the end, so length 1 is the byte FF alone and length 256 holds all
    // values. The lengths cover every remainder modulo 3, and so every amount of padding.
    const std::string part = bytes.substr(bytes.size() - length);
    const Result<std::string> decoded = base64_decode(base64_encode(part));
    ASSERT_TRUE(decoded.ok()) << length;
    ASSERT_EQ(*decoded, part) << length;
  }
}

TEST(Base64, RefusesAnythingButCanonicalPaddedStandardText) {
  // One symbol left over carries six bits, too few for a byte, so it is a length failure; two or
  // three left over only lack padding. In Zh== the h stands for 33, binary 100001, whose low four
  // bits are not zero.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"Zm9v YmE", "Invalid symbol 32, offset 4."},
      // A stray last character is named even when an earlier one is wrong too.
      {"!m9v\n", "Invalid symbol 10, offset 4."},
      {"Zg==Zm8=", "Invalid symbol 61, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      // Padding with a symbol after it is named at the padding.
      {"Zm=v", "Invalid symbol 61, offset 2."},
      // The unused low bits of the last symbol must be zero.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vZh", "Invalid padding"},
      {"Zm\xC3\xA9", "Invalid symbol 195, offset 2."},
  };
  for (const auto& [text, failure] : refused) {
    const Result<std::string> decoded = base64_decode(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error(), failure) << text;
  }
}

} // namespace
} // namespace quenbrix::text
