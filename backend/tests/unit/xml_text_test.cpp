/*
 * Pins down how collect_xml_text turns XML into plain text: text nodes are joined in document
 * order, and an end tag whose name is in the caller's list adds a line break. Most tests walk a
 * table of cases, passing each input with kWordLines and comparing the whole result, so a stray
 * space or line break fails too. Broken input yields no error here; the walk stops at the fault
 * and the text gathered up to there is the result.
 */
#include <gtest/gtest.h>

#include "documents/xml_text.h"

namespace quenbrix::documents {
namespace {

// The prefix is part of the name and is compared as written, so an end tag of W:P or w:pPr adds no
// line break.
const std::vector<std::string_view> kWordLines = {"w:p"};

// The field what is streamed into the failure message, since the cases of a table share one
// assertion and could not be told apart otherwise.
struct XmlCase {
  const char* what;
  std::string xml;
  std::string expected;
};

TEST(CollectXmlText, GathersTextNodesAndEndsLinesAtTheNamedEndTags) {
  // The line break hangs on the end tag, not on the element: <w:p/> adds none, while <w:p></w:p>
  // adds one. White space is judged per text node: a node holding just a space vanishes, but "
  // two  words " keeps every space. A bad reference costs its whole node and nothing more, so
  // "a&#0;" loses the "a" too while the later "ok" survives.
  const std::vector<XmlCase> cases = {
      {"one line per paragraph",
       "<w:body><w:p><w:r><w:t>First</w:t></w:r></w:p><w:p><w:r><w:t>Second</w:t></w:r></w:p>"
       "</w:body>",
       "First\nSecond\n"},
      {"a self-closing paragraph adds no line break",
       "<w:body><w:p><w:t>a</w:t></w:p><w:p/><w:p><w:t>b</w:t></w:p></w:body>", "a\nb\n"},
      {"an empty paragraph with an end tag adds one",
       "<w:body><w:p><w:t>a</w:t></w:p><w:p></w:p><w:p><w:t>b</w:t></w:p></w:body>", "a\n\nb\n"},
      {"a run of a single space is dropped, joining its neighbours",
       "<w:p><w:r><w:t>left</w:t></w:r><w:r><w:t xml:space=\"preserve\"> </w:t></w:r>"
       "<w:r><w:t>right</w:t></w:r></w:p>",
       "leftright\n"},
      {"white space inside a text node stays",
       "<w:p><w:t xml:space=\"preserve\">  two  words </w:t></w:p>", "  two  words \n"},
      {"predefined entities and character references are decoded",
       "<w:p><w:t>Fish &amp; chips &lt;3 &gt; &quot;q&quot; &apos;s&apos; &#65;&#x42;&#x1F600;"
       "</w:t></w:p>",
       "Fish & chips <3 > \"q\" 's' AB\xF0\x9F\x98\x80\n"},
      {"a text node with an undefined entity is dropped, the walk goes on",
       "<w:p><w:t>keep</w:t><w:t>drop&nbsp;this</w:t><w:t>also kept</w:t></w:p>",
       "keepalso kept\n"},
      {"bad character references drop their text node",
       "<w:p><w:t>a&#0;</w:t><w:t>b&#xD800;</w:t><w:t>c&#x110000;</w:t><w:t>d&#X41;</w:t>"
       "<w:t>e&#;</w:t><w:t>f &amp</w:t><w:t>ok</w:t></w:p>",
       "ok\n"},
      {"tracked deletions and field codes count like any text",
       "<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:instrText> PAGE "
       "</w:instrText></w:r></w:p>",
       "gone PAGE \n"},
      {"tab, break and other elements add nothing",
       "<w:p><w:t>a</w:t><w:tab/><w:br/><w:cr/><w:t>b</w:t></w:p>", "ab\n"},
      {"CDATA, comments, processing instructions and declarations add nothing",
       "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e \"boom\"> <!-- > -->]><d><w:p>"
       "<![CDATA[hidden]]><!-- comment --><?pi data?><w:t>shown</w:t></w:p></d>",
       "shown\n"},
      {"entities declared in the document type are not expanded",
       "<!DOCTYPE d [<!ENTITY e \"boom\">]><d><w:p><w:t>&e;</w:t><w:t>x</w:t></w:p></d>", "x\n"},
      {"names are compared exactly, prefix and case included",
       "<d><p><t>a</t></p><W:P><t>b</t></W:P><w:pPr><t>c</t></w:pPr><w:p><t>d</t></w:p></d>",
       "abcd\n"},
      {"an end tag may carry white space after its name", "<w:p><w:t>a</w:t></w:p  >", "a\n"},
      {"a '>' inside an attribute value does not end the tag",
       "<w:p><w:t w:val=\"a > b\" x='>'>text</w:t></w:p>", "text\n"},
      {"text between and around elements counts", "lead<w:p>in</w:p>tail", "leadin\ntail"},
      {"a leading byte-order mark is not text", "\xEF\xBB\xBF<w:p><w:t>a</w:t></w:p>", "a\n"},
      {"several roots are walked one after another", "<w:p>a</w:p><w:p>b</w:p>", "a\nb\n"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing case.
  for (const XmlCase& c : cases) {
    EXPECT_EQ(collect_xml_text(c.xml, kWordLines), c.expected) << c.what;
  }
}

TEST(CollectXmlText, OpenDocumentHeadingsAndParagraphsEndLines) {
  const std::string xml = "<office:text><text:h text:outline-level=\"1\">Title</text:h>"
                          "<text:p>One <text:span>span</text:span></text:p>"
                          "<text:p>Two<text:s/>words</text:p></office:text>";
  // The end tag of text:span is not in the list, so "One " and "span" share a line. The element
  // text:s adds no space of its own, which gives "Twowords".
  EXPECT_EQ(collect_xml_text(xml, {"text:p", "text:h"}), "Title\nOne span\nTwowords\n");
}

TEST(CollectXmlText, AMalformedPartGivesTheTextBeforeItsFirstFault) {
  // What counts is how far the walk got. Text cut off by the end of input is kept ("half a sen"),
  // but an end tag lacking its '>' adds no line break, so "</w:p" at the end leaves "done" alone.
  // A mismatched end tag stops the walk before the later "b" is read.
  const std::vector<XmlCase> cases = {
      {"breaks off inside a text node", "<w:p><w:t>done</w:t></w:p><w:p><w:t>half a sen",
       "done\nhalf a sen"},
      {"breaks off inside a tag", "<w:p><w:t>done</w:t></w:p><w:p><w:t", "done\n"},
      {"breaks off inside an end tag", "<w:p><w:t>done</w:t></w:p", "done"},
      {"breaks off inside a comment", "<w:p>a</w:p><!-- never closed <w:p>b</w:p>", "a\n"},
      {"breaks off inside CDATA", "<w:p>a</w:p><![CDATA[ <w:p>b</w:p>", "a\n"},
      {"an end tag that does not match", "<w:p><w:t>a</w:t></w:r><w:t>b</w:t></w:p>", "a"},
      {"an end tag with nothing open", "a</w:p>b", "a"},
      {"an empty tag name", "<w:p>a</w:p><>b</>", "a\n"},
  };
  for (const XmlCase& c : cases) {
    EXPECT_EQ(collect_xml_text(c.xml, kWordLines), c.expected) << c.what;
  }
}

TEST(CollectXmlText, HostileNestingEndsTheWalkWithoutExhaustingMemory) {
  std::string xml = "<w:p>before</w:p>";
  // These elements stay open, but that alone would not lose "deep", as text in unclosed elements
  // is normally kept. Its absence from the result shows that the depth ended the walk.
  for (int i = 0; i < 1'000'000; ++i) {
    xml += "<a>";
  }
  xml += "deep";
  EXPECT_EQ(collect_xml_text(xml, kWordLines), "before\n");

  // The counterpart: 500 elements inside a w:p, 501 levels in all, must still be read to the end,
  // so a depth limit may not be set below that.
  std::string reasonable = "<w:p>";
  for (int i = 0; i < 500; ++i) {
    reasonable += "<a>";
  }
  reasonable += "nested";
  for (int i = 0; i < 500; ++i) {
    reasonable += "</a>";
  }
  reasonable += "</w:p>";
  EXPECT_EQ(collect_xml_text(reasonable, kWordLines), "nested\n");
}

TEST(CollectXmlText, InvalidUtf8IsCarriedThroughWithoutHarm) {
  // The byte FF occurs nowhere in UTF-8, and C3 opens a two-byte sequence that the '<' does not
  // complete. The walk must still see that '<' as the start of the end tag, or the line break
  // would be missing.
  EXPECT_EQ(collect_xml_text("<w:p>a\xFF\xC3</w:p>", kWordLines), "a\xFF\xC3\n");
}

} // namespace
} // namespace quenbrix::documents
