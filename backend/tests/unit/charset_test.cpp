/*
 * Checks how raw body bytes become UTF-8 text. A byte order mark decides first, then the charset
 * named in the content type, and UTF-8 is used when neither gives a known encoding. Undecodable
 * input turns into U+FFFD instead of failing.
 */
#include <gtest/gtest.h>

#include "text/charset.h"

namespace quenbrix {
namespace {

// A missing content_type means that the response had no such header, which differs from a header
// without a charset.
struct DecodeCase {
  std::string name;
  std::string bytes;
  std::optional<std::string> content_type;
  std::string text;
};

TEST(Charset, BodiesDecodeByByteOrderMarkThenCharsetThenUtf8) {
  // Bytes with embedded zeros need the explicit length, since a plain literal would stop at the
  // first one, and some literals are split so that a following letter is not read as part of the
  // hex escape. In the surrogate row, 3D D8 00 DE is the little-endian pair D83D DE00, which gives
  // U+1F600, and the lone D800 after it becomes U+FFFD. With iso-2022-kr the whole body collapses
  // into one U+FFFD.
  const std::vector<DecodeCase> cases = {
      {"no header", "caf\xC3\xA9", std::nullopt, "café"},
      {"no charset", "caf\xC3\xA9", "application/json", "café"},
      {"unknown charset", "caf\xC3\xA9", "application/json; charset=klingon", "café"},
      {"invalid UTF-8",
       "a\xFF"
       "b\xC3",
       "text/plain", "a\uFFFDb\uFFFD"},
      {"latin1 is windows-1252", "caf\xE9 \x80 \x81", "text/plain; charset=ISO-8859-1",
       "café € \u0081"},
      {"quoted label", "caf\xE9", "text/plain; format=flowed; charset=\"latin1\"", "café"},
      {"spaces around", "caf\xE9", "text/plain ;charset= Windows-1252 ; q=1", "café"},
      {"utf-16 label is little-endian", std::string("{\0}\0", 4),
       "application/json; charset=utf-16", "{}"},
      {"UTF-16BE without mark", std::string("\0\xE9", 2), "text/plain; charset=UTF-16BE", "é"},
      {"UTF-16LE mark over latin1", std::string("\xFF\xFE{\0}\0", 6), "text/plain; charset=latin1",
       "{}"},
      {"UTF-16BE mark", std::string("\xFE\xFF\0{\0}", 6), std::nullopt, "{}"},
      {"UTF-8 mark over latin1",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9",
       "text/plain; charset=latin1", "café"},
      {"UTF-16 surrogate pair and lone half", std::string("\x3D\xD8\x00\xDE\x00\xD8", 6),
       "text/plain; charset=utf-16le", "\U0001F600\uFFFD"},
      {"odd UTF-16 byte", std::string("a\0b", 3), "text/plain; charset=utf-16le", "a\uFFFD"},
      {"Shift_JIS", "\x93\xFA\x96\x7B", "text/plain; charset=Shift_JIS", "日本"},
      {"KOI8-R", "\xF0\xD2\xC9", "text/plain; charset=koi8-r", "При"},
      {"refused byte in EUC-KR",
       "\xB0\xA1\xFF"
       "a",
       "text/plain; charset=euc-kr", "가\uFFFDa"},
      {"cut-off multibyte at end", "a\x93", "text/plain; charset=sjis", "a\uFFFD"},
      {"replacement encoding", "abc", "text/plain; charset=iso-2022-kr", "\uFFFD"},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(text::decode_body_text(c.bytes, c.content_type), c.text) << c.name;
  }
}

TEST(Charset, LabelsAreMatchedIgnoringAsciiCaseAndSpace) {
  EXPECT_EQ(text::encoding_for_label(" UTF8 "), "UTF-8");
  // Both us-ascii and latin1 labels lead to windows-1252, which is why byte 80 decodes as the euro
  // sign above.
  EXPECT_EQ(text::encoding_for_label("us-ascii"), "windows-1252");
  EXPECT_EQ(text::encoding_for_label("utf-16"), "UTF-16LE");
  EXPECT_EQ(text::encoding_for_label("utf-32"), std::nullopt);
  EXPECT_EQ(text::content_type_charset("text/html"), std::nullopt);
  // The first "charset=" stands inside a quoted value, so the header has to be split with regard
  // to quotes and not searched as plain text.
  EXPECT_EQ(text::content_type_charset("text/html; name=\"a;charset=x\"; charset=y"), "y");
}

} // namespace
} // namespace quenbrix
