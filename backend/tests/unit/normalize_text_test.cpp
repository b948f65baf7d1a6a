#include <gtest/gtest.h>

#include "text/normalize_text.h"

namespace quenbrix::text {
namespace {

struct NormalizeCase {
  const char* what;
  std::string input;
  std::string expected;
};

TEST(NormalizeText, TrimsLineEndsKeepsOneBlankLineAndTrimsTheWhole) {
  const std::vector<NormalizeCase> cases = {
      {"indented CRLF lines with three empty lines between",
       "  first line  \r\n\r\n\r\n\r\n    second line \r\n", "first line\n\n    second line"},
      {"empty text", "", ""},
      {"only white space and line ends", " \t\r\n \n\u3000\n", ""},
      {"a run of blank lines shrinks to one", "a\n\n\n\n\nb", "a\n\nb"},
      {"a single blank line stays", "a\n\nb", "a\n\nb"},
      {"lines of spaces and tabs count as blank", "a\n   \n\t\t\n \t \nb", "a\n\nb"},
      {"blank lines before the first line go", "\n\n\n  a\nb", "a\nb"},
      {"blank lines at the end go", "a\nb\n\n\n", "a\nb"},
      {"tabs and Unicode spaces leave line ends", "a\t\u00a0\nb\u2003\u3000\nc", "a\nb\nc"},
      {"indentation inside the text stays", "a\n\tb\n  c", "a\n\tb\n  c"},
      {"a lone CR is not a line break", "a\rb\n", "a\rb"},
      {"no line end at all", "  just one line  ", "just one line"},
      {"white space inside a line stays", "a   b\t\tc", "a   b\t\tc"},
  };
  for (const NormalizeCase& c : cases) {
    EXPECT_EQ(normalize_text(c.input), c.expected) << c.what;
  }
}

} // namespace
} // namespace quenbrix::text
