/*
 * Runs visible_escapes over a single table of input and expected text. Ordinary text, including
 * accents, CJK and emoji, has to come through unchanged, while characters that hide, reorder or
 * break up text, or that look like quotation marks, come out as escapes.
 */
#include <gtest/gtest.h>

#include "text/visible_escapes.h"

namespace quenbrix::text {
namespace {

TEST(VisibleEscapes, InvisibleCharactersLineBreaksAndQuotationMarksBecomeEscapes) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"reports/2024 q1.md", "reports/2024 q1.md"},
      {"caf\u00E9/\u65E5\u672C/\U0001F600.txt", "caf\u00E9/\u65E5\u672C/\U0001F600.txt"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0bell\a", 9), "nul\\u{0}bell\\u{7}"},
      {"del\x7F c1\u0085", "del\\u{7F} c1\\u{85}"},
      {"line\u2028para\u2029", "line\\u{2028}para\\u{2029}"},
      // Bidirectional controls and isolates, and the invisible ones.
      {"\u202Egpj.exe", "\\u{202E}gpj.exe"},
      {"\u2066a\u2069\u200F\u061C", "\\u{2066}a\\u{2069}\\u{200F}\\u{61C}"},
      {"zero\u200Bwidth\u200D\uFEFF\u00AD\u2060",
       "zero\\u{200B}width\\u{200D}\\u{FEFF}\\u{AD}\\u{2060}"},
      {"tag\U000E0041\u180E\u3164", "tag\\u{E0041}\\u{180E}\\u{3164}"},
      // Quotation marks of every kind, and the escape character itself.
      {"say \"hi\" 'now'", "say \\\"hi\\\" \\'now\\'"},
      {"\u201Cq\u201D \u2018q\u2019 \u00ABq\u00BB \u300Cq\u300D",
       "\\u{201C}q\\u{201D} \\u{2018}q\\u{2019} \\u{AB}q\\u{BB} \\u{300C}q\\u{300D}"},
      {"a\\b\\u{41}", "a\\\\b\\\\u{41}"},
      {"bad\xFF", "bad\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visible_escapes(c.text), c.shown) << c.text;
  }
}

} // namespace
} // namespace quenbrix::text
