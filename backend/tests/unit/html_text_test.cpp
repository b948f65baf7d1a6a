/*
 * Checks how HTML becomes plain text, how tag nesting is limited and how a page's charset is
 * found. The rendering tests go through render(), which applies one fixed set of options and then
 * normalizes the result, so expected strings and golden files hold normalized text. The nesting
 * and charset tests call their functions directly on short literals. Only the golden test touches
 * files, and it can rewrite its own expectations.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/growth.h"
#include "support/test_app.h"
#include "text/html_charset.h"
#include "text/html_nesting.h"
#include "text/html_text.h"
#include "text/normalize_text.h"
#include "tools/fetch_url.h"

namespace quenbrix::text {
namespace {

const std::filesystem::path kHtmlData = std::filesystem::path(QUENBRIX_TEST_DATA_DIR) / "html";

HtmlTextOptions page_options() {
  HtmlTextOptions options;
  options.width = 100;
  options.link_target = [](std::string_view href) -> std::optional<std::string> {
    static const auto base = tools::parse_absolute_url("https://example.com/base/page");
    auto target = tools::resolve_url_reference(*base, href);
    if (!target || !target->is_http()) {
      return std::nullopt;
    }
    return target->text;
  };
  return options;
}

// A failed rendering is recorded with its error but does not stop the test; the caller gets an
// empty string and goes on to its own comparison.
std::string render(std::string_view html) {
  auto text = render_html_text(html, page_options());
  EXPECT_TRUE(text) << (text ? "" : text.error());
  return text ? normalize_text(*text) : std::string();
}

// Set QUENBRIX_UPDATE_GOLDEN=1 to rewrite the expected renderings after a deliberate change.
TEST(RenderHtmlText, FixturesRenderAsTheirGoldenText) {
  for (const char* name : {"structure", "tables", "links", "whitespace"}) {
    const std::string html = testing::read_file(kHtmlData / (std::string(name) + ".html"));
    const std::string text = render(html);
    const auto golden = kHtmlData / (std::string(name) + ".txt");
    // Only the variable's presence counts, not its value. In this mode the comparison below reads
    // back the text just written, so look at the changed .txt files before keeping them.
    if (std::getenv("QUENBRIX_UPDATE_GOLDEN") != nullptr) {
      testing::write_file(golden, text);
    }
    EXPECT_EQ(text, testing::read_file(golden)) << name;
  }
}

TEST(RenderHtmlText, LinkTextSplitByABlockIsMarkedOnEachSideOfTheBlock) {
  // Both halves of a split link carry the same number, and its address is listed once. The second
  // page contains a NUL byte, so its length of 69 is given explicitly; without it the string would
  // end at "</a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      // What the fuzzer found: a table and a paragraph end the text while the link is open.
      {"<p>Read <a href=\"/docs/intro\">the introdu<table>\nct",
       "Read [the introdu ct][1]\n\n[1]: https://example.com/docs/intro"},
      {std::string("<pre>\ta\tb\r\n<b>c</b></pre><a hr%f=x><a href=y>q</a\0E/a><svg><p/></svg>",
                   69),
       "a       b\nc\n\n[q][1]\n\n[1]: https://example.com/base/y"},
      {"<a href=\"/a\">before<ul><li>item</li></ul>after</a> end",
       "[before][1]\n\n* item\n\n[after][1] end\n\n[1]: https://example.com/a"},
      {"<a href=\"/a\">only before<p>a paragraph</p></a>",
       "[only before][1]\n\na paragraph\n\n[1]: https://example.com/a"},
  };
  for (const auto& [html, expected] : cases) {
    EXPECT_EQ(render(html), expected) << html;
  }
}

TEST(RenderHtmlText, ProseLinesStayWithinTheWidthCountingWideCharactersTwice) {
  std::string html = "<ul><li><blockquote>";
  for (int i = 0; i < 60; ++i) {
    html += "word" + std::to_string(i) + " \u6F22\u5B57 ";
  }
  html += "</blockquote></li></ul><p>";
  // This run has no spaces to break at. Its 240 characters take 480 columns, so it needs at least
  // five lines of 100.
  for (int i = 0; i < 120; ++i) {
    html += "\u4E2D\u6587";
  }
  html += "</p>";
  const std::string text = render(html);
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    // The last line may lack a newline; find() then gives npos, which is cut to the text's size,
    // and the next start lies past the end and stops the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = std::string_view(text).substr(start, end - start);
    EXPECT_LE(display_width(line), 100U) << line;
    ++lines;
    start = end + 1;
  }
  // Without a lower bound, a rendering that lost most of the text would pass the width check.
  EXPECT_GE(lines, 6U);
}

// A hang guard: nested cells become rows of a table, and each level costs the same however
// deep it lies.
TEST(RenderHtmlText, DeeplyNestedPagesRenderInTimeInProportionToTheirDepthWithTheirText) {
  for (const std::string open : {"<div>", "<b>", "<table><tr><td>", "<ul><li>"}) {
    const auto page = [&](std::size_t depth) {
      std::string html;
      for (std::size_t i = 0; i < depth; ++i) {
        html += open;
      }
      // The tags are left unclosed, so the text sits at the full depth.
      return html + "deep text";
    };
    EXPECT_NE(render(page(40'000)).find("deep text"), std::string::npos) << open;
    EXPECT_LT(testing::growth_ratio(page, [](const std::string& html) { (void)render(html); },
                                    5'000),
              testing::kMaxLinearGrowth)
        << open;
  }
}

TEST(LimitHtmlNesting, TagsBeyondTheDepthAreDroppedAndTheirTextKept) {
  // With a limit of 2 the div and span use up the depth, so the opening b is dropped. Its closing
  // tag stays in the output.
  EXPECT_EQ(limit_html_nesting("<div><span><b>x</b></span></div>", 2),
            "<div><span>x</b></span></div>");
  // Void and self-closing elements, comments and raw text do not count.
  EXPECT_EQ(limit_html_nesting("<div><br><img src=a><p>a<p>b<!-- <div> --><script>"
                               "'<div><div>'</script><svg><path/><path/></svg></div>",
                               2),
            "<div><br><img src=a><p>a<p>b<!-- <div> --><script>'<div><div>'</script>"
            "<svg><path/><path/></svg></div>");
  // A "<" that starts no tag is ordinary text and passes through unchanged.
  EXPECT_EQ(limit_html_nesting("a < b <3 </>", 1), "a < b <3 </>");
}

TEST(SniffHtmlCharset, TheFirstMetaDeclarationNamesTheCharset) {
  EXPECT_EQ(sniff_html_charset("<meta charset='Shift_JIS'>"), "shift_jis");
  EXPECT_EQ(sniff_html_charset("<META http-equiv=\"Content-Type\" "
                               "content=\"text/html; charset=ISO-8859-2\">"),
            "iso-8859-2");
  // A declaration that can be read as single bytes cannot itself be in UTF-16, so UTF-8 is
  // reported instead.
  EXPECT_EQ(sniff_html_charset("<meta charset=\"utf-16\">"), "utf-8");
  // An unknown name does not end the search; the next declaration is used.
  EXPECT_EQ(sniff_html_charset("<meta charset=\"nonsense\"><meta charset=koi8-r>"), "koi8-r");
  EXPECT_EQ(sniff_html_charset("<p>charset=latin1</p>"), std::nullopt);
  // The 1100 spaces push the tag past the stretch of the page that is searched.
  EXPECT_EQ(sniff_html_charset(std::string(1100, ' ') + "<meta charset=latin1>"), std::nullopt);
}

} // namespace
} // namespace quenbrix::text
