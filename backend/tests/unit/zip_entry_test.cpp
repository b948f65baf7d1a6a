/*
 * Checks read_zip_entry, which finds an entry by name in a ZIP archive held in memory and returns
 * its text or an error, and inflate64, which decodes a raw Deflate64 stream up to a size limit.
 * Archives are built by the fixture helpers, then damaged, cut or given false header fields to see
 * them refused. Deflate64 input comes from a fixture document, from ordinary Deflate data, or bit
 * by bit from BitWriter, which reaches codes that plain Deflate lacks. Results are tested for
 * success before they are dereferenced.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "documents/deflate64.h"
#include "documents/zip_entry.h"
#include "support/document_fixtures.h"

namespace quenbrix::documents {
namespace {

using testing::build_zip;
using testing::compress_for_zip;
using testing::document_fixture;
using testing::zip_entry;
using testing::zip_method_name;
using testing::ZipEntry;
using testing::ZipMethod;

// Deflate64 and AES are left out: the tests take Deflate64 from a fixture or set raw_data by hand,
// as they do for AES.
const std::vector<ZipMethod> kWrittenMethods = {ZipMethod::stored, ZipMethod::deflate,
                                                ZipMethod::bzip2,  ZipMethod::lzma,
                                                ZipMethod::xz,     ZipMethod::zstd};

// Yields 16,690 bytes that repeat enough to compress well. The accented letters take two bytes
// each, so the text is valid UTF-8 but not plain ASCII.
std::string sample_text() {
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text += "<w:p><w:t>Paragraph " + std::to_string(i) + " \xC3\xA9t\xC3\xA9</w:t></w:p>\n";
  }
  return text;
}

TEST(ReadZipEntry, ReadsEntriesOfEveryCompressionMethod) {
  const std::string content = sample_text();
  for (const ZipMethod method : kWrittenMethods) {
    // The wanted entry sits between two others, so it has to be found by name and read from its
    // own offset.
    const std::string zip = build_zip({zip_entry("mimetype", "x", ZipMethod::stored),
                                       zip_entry("word/document.xml", content, method),
                                       zip_entry("word/styles.xml", "<styles/>", method)});
    const Result<std::string> read = read_zip_entry(zip, "word/document.xml");
    ASSERT_TRUE(read.ok()) << zip_method_name(method) << ": " << read.error();
    EXPECT_EQ(*read, content) << zip_method_name(method);
  }
}

TEST(ReadZipEntry, ReadsADeflate64EntryWithFarMatchesAndLongRuns) {
  // Written by 7-Zip, whose matches reach back more than 32 KiB (distance code 30), which
  // plain Deflate cannot express; the size and CRC are checked against the archive's.
  const std::string docx = document_fixture("deflate64.docx");
  const Result<std::string> read = read_zip_entry(docx, "word/document.xml");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->size(), 81170u);
  // A run of 3,000 bytes is far beyond the 258 bytes that a single plain Deflate match can cover.
  EXPECT_NE(read->find(std::string(3000, 'z')), std::string::npos);
  EXPECT_TRUE(read->ends_with("</w:body></w:document>"));
  // An entry stored in the same archive still reads through the ordinary path.
  const Result<std::string> types = read_zip_entry(docx, "[Content_Types].xml");
  ASSERT_TRUE(types.ok()) << types.error();
  EXPECT_EQ(*types, "<?xml version=\"1.0\"?><Types/>");
}

TEST(ReadZipEntry, NamesMatchExactly) {
  const std::string zip = build_zip({zip_entry("word/document.xml", "<d/>")});
  EXPECT_TRUE(read_zip_entry(zip, "word/document.xml").ok());
  for (const std::string name : {"Word/document.xml", "document.xml", "word\\document.xml",
                                 "/word/document.xml", "word/document.xml "}) {
    EXPECT_FALSE(read_zip_entry(zip, name).ok()) << name;
  }
}

TEST(ReadZipEntry, RefusesWhatIsNotAReadableEntry) {
  const std::string content = "<w:document>text</w:document>";
  ZipEntry encrypted = zip_entry("word/document.xml", content, ZipMethod::stored);
  // Bit 0 of the flags marks an entry as encrypted. Traditional encryption puts a 12-byte header
  // before the data, hence the 12 filler bytes.
  encrypted.flags = 1;
  encrypted.raw_data = std::string(12, '\x5A') + content;
  ZipEntry aes = zip_entry("word/document.xml", content, ZipMethod::aes);
  aes.raw_data = std::string(40, '\x11');
  ZipEntry unknown_method = zip_entry("word/document.xml", content, ZipMethod::stored);
  unknown_method.raw_data = content;
  ZipEntry deflate64_encrypted = zip_entry("word/document.xml", content, ZipMethod::deflate64);
  deflate64_encrypted.flags = 1;
  deflate64_encrypted.raw_data =
      std::string(12, '\x5A') + compress_for_zip(ZipMethod::deflate, content);

  std::string unknown = build_zip({unknown_method});
  // Method 77 is no compression method at all.
  unknown[8] = 77;
  // The method is recorded twice: at offset 8 of the local header, which opens this one-entry
  // archive, and at offset 10 of the central directory record, found by its signature. Both are
  // changed so that the two agree.
  unknown[unknown.find("PK\x01\x02") + 10] = 77;

  // The last two cases unpack properly and are refused for their text: 28 cannot follow C3 in
  // UTF-8, and FF FE opens UTF-16. The explicit length 6 keeps the zero bytes in that string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not an archive", "This is plain text, not a ZIP archive at all."},
      {"empty input", ""},
      {"no such entry", build_zip({zip_entry("content.xml", content)})},
      {"traditional encryption", build_zip({encrypted})},
      {"AES encryption", build_zip({aes})},
      {"Deflate64 with encryption", build_zip({deflate64_encrypted})},
      {"unknown method", unknown},
      {"invalid UTF-8", build_zip({zip_entry("word/document.xml", "<d>\xC3\x28</d>")})},
      {"UTF-16 text",
       build_zip({zip_entry("word/document.xml", std::string("\xFF\xFE<\0d\0", 6))})},
  };
  for (const auto& [what, zip] : cases) {
    EXPECT_FALSE(read_zip_entry(zip, "word/document.xml").ok()) << what;
  }
}

TEST(ReadZipEntry, CorruptOrTruncatedDataFailsForEveryMethod) {
  const std::string content = sample_text();
  for (const ZipMethod method : kWrittenMethods) {
    const std::string zip = build_zip({zip_entry("word/document.xml", content, method)});
    // A local header has 30 fixed bytes followed by the name, here 17 bytes, so the data starts at
    // 47. This counts on the header having no extra field.
    const std::size_t data_start = 30 + std::string("word/document.xml").size();
    std::string flipped = zip;
    // For the stored method this turns the '<' of the second paragraph into 'i', which is still
    // valid text, so just the checksum can reveal it.
    flipped[data_start + 40] = static_cast<char>(flipped[data_start + 40] ^ 0x55);
    EXPECT_FALSE(read_zip_entry(flipped, "word/document.xml").ok()) << zip_method_name(method);
    // The end of the central directory closes a ZIP archive, so every cut loses part of it. The
    // first round, with keep at 0, tries an empty archive.
    for (std::size_t keep = 0; keep < zip.size(); keep += 37) {
      EXPECT_FALSE(read_zip_entry(zip.substr(0, keep), "word/document.xml").ok())
          << zip_method_name(method) << " cut at " << keep;
    }
  }
  const std::string docx = document_fixture("deflate64.docx");
  const std::size_t data = docx.find("word/document.xml") + 17;
  for (std::size_t at = data; at < data + 3000; at += 97) {
    // A fresh copy each round means that one damaged byte at a time has to be noticed.
    std::string flipped = docx;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x24);
    EXPECT_FALSE(read_zip_entry(flipped, "word/document.xml").ok()) << "flipped at " << at;
  }
}

TEST(ReadZipEntry, StopsInflatingAtTheSizeCap) {
  const std::string zeros(1 << 20, '\0');
  // The content is 1 MiB, 16 times this cap.
  constexpr std::size_t kCap = 64 * 1024;
  for (const ZipMethod method : kWrittenMethods) {
    // Claiming a small size does not let the entry grow past the cap either.
    for (const bool honest : {true, false}) {
      ZipEntry bomb = zip_entry("word/document.xml", zeros, method);
      if (!honest) {
        bomb.declared_size = 10;
      }
      const Result<std::string> read = read_zip_entry(build_zip({bomb}), "word/document.xml", kCap);
      EXPECT_FALSE(read.ok()) << zip_method_name(method) << (honest ? " honest" : " lying");
    }
  }
  EXPECT_FALSE(
      read_zip_entry(document_fixture("deflate64.docx"), "word/document.xml", 80'000).ok());
  // The cap is inclusive: an entry of exactly 81,170 bytes passes.
  EXPECT_TRUE(read_zip_entry(document_fixture("deflate64.docx"), "word/document.xml", 81'170).ok());
}

// Writes Deflate bits: plain values least significant bit first, Huffman codes most
// significant bit first.
class BitWriter {
public:
  // With bits(1, 1) and then bits(1, 2) the stream gets 1, 1, 0, which makes the low bits of the
  // byte 011.
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      push((value >> i) & 1);
    }
  }
  void code(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      push((value >> i) & 1);
    }
  }
  // Does nothing on a byte boundary, so it may be called twice.
  void align() {
    while (used_ != 0) {
      push(0);
    }
  }
  // Call align() first: this appends a whole byte without touching used_, so after a partial byte
  // the next push would write into the middle of the new one.
  void byte(char c) { out_ += c; }
  std::string take() {
    align();
    return out_;
  }

private:
  // A new byte is begun when used_ is 0, and bits then fill it from the lowest position up. As it
  // starts out as zero, OR is enough to set them.
  void push(std::uint32_t bit) {
    if (used_ == 0) {
      out_ += '\0';
    }
    out_.back() = static_cast<char>(out_.back() | (bit << used_));
    used_ = (used_ + 1) % 8;
  }
  std::string out_;
  int used_ = 0;
};

TEST(Inflate64, UsesTheSixteenBitLengthCodeAndTheFarDistanceCodes) {
  // A stored block of 50,000 bytes, then a fixed block with a literal, a match of length
  // 3 + 40,000 through code 285 at distance 49,153 + 100 through distance code 31, and a
  // match of length 3 + 70 through code 285 at distance 1.
  std::string expected;
  for (int i = 0; i < 50'000; ++i) {
    // The pattern repeats every 26 bytes, so a wrong match distance gives wrong letters unless it
    // is off by a multiple of 26.
    expected += static_cast<char>('a' + (i * 7) % 26);
  }
  BitWriter w;
  w.bits(0, 1);
  w.bits(0, 2);
  w.align();
  // The length field has 16 bits, so a stored block holds at most 65,535 bytes.
  w.bits(50'000, 16);
  w.bits(~50'000u & 0xFFFF, 16);
  for (const char c : expected) {
    w.byte(c);
  }
  w.bits(1, 1);
  w.bits(1, 2);
  // Fixed codes for literals 0 to 143 have 8 bits and start at 0x30.
  w.code(0x30 + '!', 8);
  expected += '!';
  // Fixed codes for 280 to 287 start at 0xC0, which puts 285 at 0xC5. In Deflate64 it takes 16
  // extra bits and a base length of 3.
  w.code(0xC5, 8);
  w.bits(40'000, 16);
  w.code(31, 5);
  w.bits(100, 14);
  // Replays the match by hand. The output holds 50,001 bytes by now, so the copy starts at index
  // 748, and the index moves along as the string grows.
  for (int i = 0; i < 40'003; ++i) {
    expected += expected[expected.size() - 49'253];
  }
  w.code(0xC5, 8);
  w.bits(70, 16);
  w.code(0, 5);
  expected += std::string(73, expected.back());
  // Seven zero bits are the end-of-block code. The output totals 90,077 bytes.
  w.code(0, 7);
  const Result<std::string> decoded = inflate64(w.take(), 1 << 20);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->size(), expected.size());
  // EXPECT_TRUE keeps a mismatch from printing both long strings.
  EXPECT_TRUE(*decoded == expected);
}

TEST(Inflate64, DecodesStoredFixedAndDynamicBlocksAndRefusesBrokenStreams) {
  // Deflate data without length-258 matches or far distances means the same in Deflate64.
  const std::string text = "abcabcabc hello hello hello world";
  const std::string compressed = compress_for_zip(ZipMethod::deflate, text);
  Result<std::string> decoded = inflate64(compressed, 1 << 20);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, text);

  // A final stored block: header bits 001, aligned length 5 and its complement.
  decoded = inflate64(std::string("\x01\x05\x00\xFA\xFF"
                                  "hello",
                                  10),
                      1 << 20);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, "hello");

  // The byte 07 sets the final bit and both type bits, giving type 3. Strings with zero bytes
  // carry explicit lengths, as they would otherwise end at the first one.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"empty", ""},
      {"block type 3", "\x07"},
      {"stored length without its complement", std::string("\x01\x05\x00\x00\x00hello", 10)},
      {"stored block cut short", std::string("\x01\x05\x00\xFA\xFFhe", 7)},
      {"compressed data cut short", compressed.substr(0, compressed.size() / 2)},
      // Fixed block opening with a length-3 match at distance 1, before any data.
      {"distance before the start", std::string("\x03\x02\x00", 3)},
  };
  for (const auto& [what, data] : broken) {
    EXPECT_FALSE(inflate64(data, 1 << 20).ok()) << what;
  }
  // Output over the limit is an error, not a shortened result.
  EXPECT_FALSE(inflate64(compress_for_zip(ZipMethod::deflate, std::string(5000, 'x')), 4000).ok());
}

// A bomb decoded up to the limit holds no more memory than the limit: a buffer doubling
// freely would take twice the limit at worst.
TEST(Inflate64, NeverHoldsMoreThanTheLimit) {
  // Not a power of two on purpose of the check below: a capacity doubling through powers of two
  // would land on 2,097,152 and fail it.
  constexpr std::size_t kLimit = 1'500'000;
  constexpr std::size_t kBlock = 50'000;
  BitWriter w;
  for (std::size_t done = 0; done < kLimit; done += kBlock) {
    // This holds for the last of the 30 blocks because kLimit is a multiple of kBlock. Otherwise
    // no block would be marked final.
    w.bits(done + kBlock == kLimit ? 1 : 0, 1); // the last block
    w.bits(0, 2);                               // stored
    w.align();
    w.bits(kBlock, 16);
    w.bits(~kBlock & 0xFFFF, 16);
    for (std::size_t i = 0; i < kBlock; ++i) {
      w.byte('\0');
    }
  }
  const Result<std::string> decoded = inflate64(w.take(), kLimit);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->size(), kLimit);
  EXPECT_LE(decoded->capacity(), kLimit);
}

} // namespace
} // namespace quenbrix::documents
