/*
 * Builds small Word, OpenDocument and PDF files in memory, or loads stored ones, and checks the
 * text or the failure that extraction gives for them. The ending of the file name decides how the
 * bytes are read, the bytes then have to fit that kind, and the result is cut at 400,000
 * characters. The last two tests go through the extract_document command, which takes the file as
 * base64 and passes the same texts on.
 */
#include <gtest/gtest.h>

#include "documents/document_text.h"
#include "support/command_harness.h"
#include "support/document_fixtures.h"
#include "text/base64.h"
#include "text/unicode_text.h"

namespace quenbrix::documents {
namespace {

using testing::build_zip;
using testing::document_fixture;
using testing::docx_with_body;
using testing::odt_with_text;
using testing::pdf_text_lines;
using testing::pdf_with_pages;
using testing::zip_entry;
using testing::zip_method_name;
using testing::ZipMethod;

const std::string kNoText =
    "no text found \xE2\x80\x94 this may be a scanned or image-only document";
const std::string kNote = "\n\n[Document truncated \xE2\x80\x94 too long to include in full.]";

// The text goes in as raw XML, so callers escape it themselves, as in Fish &amp; chips.
std::string paragraph(std::string_view text) {
  return "<w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p>";
}

TEST(IsDocumentName, GoesByTheEndingInAnyLetterCase) {
  // Only the last ending counts, and it must close the name: report.pdf.txt and the name with a
  // trailing space both fail, while .pdf with nothing before it passes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"report.pdf", true},
      {"REPORT.PDF", true},
      {"Letter.DocX", true},
      {"notes.odt", true},
      {"NOTES.ODT", true},
      {".pdf", true},
      {"\xC3\x89t\xC3\xA9.Pdf", true},
      {"old.doc", false},
      {"text.rtf", false},
      {"sheet.ods", false},
      {"slides.pptx", false},
      {"report.pdf.txt", false},
      {"pdf", false},
      {"", false},
      {"report.pdf ", false},
      {"archive.docx.zip", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_document_name(name), expected) << name;
  }
}

TEST(ExtractDocumentText, WordParagraphsBecomeLines) {
  // Five empty paragraphs in a row, in both spellings, shrink to one blank line, and the spaces
  // after Second are dropped.
  const std::string body = paragraph("Heading") + paragraph("First paragraph.") +
                           "<w:p/><w:p/><w:p></w:p><w:p></w:p><w:p></w:p>" +
                           paragraph("Second   ") + paragraph("Fish &amp; chips");
  const Result<std::string> text = extract_document_text("letter.docx", docx_with_body(body));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "Heading\nFirst paragraph.\n\nSecond\nFish & chips");
}

TEST(ExtractDocumentText, OpenDocumentHeadingAndTwoParagraphsGiveThreeLines) {
  const Result<std::string> text = extract_document_text(
      "notes.ODT", odt_with_text("<text:h text:outline-level=\"1\">Minutes</text:h>"
                                 "<text:p>Present: all</text:p><text:p>Next meeting</text:p>"));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "Minutes\nPresent: all\nNext meeting");
}

TEST(ExtractDocumentText, ReadsDocumentsWhateverTheirCompressionMethod) {
  // Each method packs the same two documents, so a difference can only come from the compression.
  // Deflate64 is read from a stored file instead.
  for (const ZipMethod method : {ZipMethod::stored, ZipMethod::deflate, ZipMethod::bzip2,
                                 ZipMethod::lzma, ZipMethod::xz, ZipMethod::zstd}) {
    const Result<std::string> word =
        extract_document_text("a.docx", docx_with_body(paragraph("Word text"), method));
    ASSERT_TRUE(word.ok()) << zip_method_name(method) << ": " << word.error();
    EXPECT_EQ(*word, "Word text");
    const Result<std::string> odt =
        extract_document_text("a.odt", odt_with_text("<text:p>ODT text</text:p>", method));
    ASSERT_TRUE(odt.ok()) << zip_method_name(method) << ": " << odt.error();
    EXPECT_EQ(*odt, "ODT text");
  }
  const Result<std::string> deflate64 =
      extract_document_text("big.docx", document_fixture("deflate64.docx"));
  ASSERT_TRUE(deflate64.ok()) << deflate64.error();
  EXPECT_EQ(std::count(deflate64->begin(), deflate64->end(), '\n'), 1000);
  // The run of 3000 z is searched with a break on both sides, so neither a lost nor a doubled byte
  // in it goes unnoticed.
  EXPECT_NE(deflate64->find("\n" + std::string(3000, 'z') + "\n"), std::string::npos);
}

TEST(ExtractDocumentText, ReadsTheTextOfAPdf) {
  // Lines end in one break and pages are parted by a blank line. Parentheses delimit strings in
  // PDF source, so the literal pair in Page (two) has to survive that.
  const std::string pdf = pdf_with_pages(
      {pdf_text_lines({"Hello PDF world", "Second line"}), pdf_text_lines({"Page (two)"})});
  const Result<std::string> text = extract_document_text("scan.PDF", pdf);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "Hello PDF world\nSecond line\n\nPage (two)");

  // Protected only against changes: it opens without a password.
  const Result<std::string> owner_only =
      extract_document_text("owner.pdf", document_fixture("owner-password.pdf"));
  ASSERT_TRUE(owner_only.ok()) << owner_only.error();
  EXPECT_EQ(*owner_only, "Locked away");
}

TEST(ExtractDocumentText, FailureTexts) {
  // Both pages draw something, an inline image and a line, but neither shows text.
  const std::string image_only_pdf =
      pdf_with_pages({"q 10 0 0 10 72 700 cm BI /W 2 /H 2 /BPC 8 /CS /G ID \x10\x80\x80\xF0 EI Q",
                      "0 0 m 100 100 l S"});
  // Spaces alone are not text: the second paragraph has a text run and still counts as empty.
  const std::string pictures_only_docx =
      docx_with_body("<w:p><w:r><w:drawing><wp:inline><a:graphic/></wp:inline></w:drawing>"
                     "</w:r></w:p><w:p><w:r><w:t xml:space=\"preserve\">   </w:t></w:r></w:p>");
  const std::string docx = docx_with_body(paragraph("Hello"));
  // The name is judged before the content, so a readable Word file called old.doc is unsupported.
  // An archive of the other kind fails as unreadable, and only a file that was read without
  // yielding words gets the kNoText answer.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"old.doc", docx, "unsupported document type"},
      {"notes.txt", "plain text", "unsupported document type"},
      {"pdf", "%PDF-1.4", "unsupported document type"},
      {"", "", "unsupported document type"},
      {"letter.docx", "not a zip archive", "not a readable Word document"},
      {"letter.docx", odt_with_text("<text:p>ODT inside</text:p>"), "not a readable Word document"},
      {"notes.odt", docx, "not a readable OpenDocument file"},
      {"notes.odt", build_zip({zip_entry("mimetype", "application/vnd.oasis.opendocument.text")}),
       "not a readable OpenDocument file"},
      {"letter.docx", build_zip({zip_entry("word/document.xml", "<w:p>\xFF</w:p>")}),
       "not a readable Word document"},
      {"pictures.docx", pictures_only_docx, kNoText},
      {"empty.odt", odt_with_text("<text:p/><text:p></text:p>"), kNoText},
      {"scan.pdf", image_only_pdf, kNoText},
  };
  for (const auto& [name, bytes, failure] : cases) {
    const Result<std::string> text = extract_document_text(name, bytes);
    ASSERT_FALSE(text.ok()) << name;
    EXPECT_EQ(text.error(), failure) << name;
  }
}

TEST(ExtractDocumentText, BadPdfsFailWithTheReadersReason) {
  const std::string pdf = pdf_with_pages({pdf_text_lines({"Some text"})});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a Word file named .pdf", docx_with_body(paragraph("Hello"))},
      {"no bytes at all", ""},
      {"cut before its cross-reference table", pdf.substr(0, pdf.find("xref"))},
      {"a password-protected PDF", document_fixture("encrypted.pdf")},
  };
  for (const auto& [what, bytes] : cases) {
    const Result<std::string> text = extract_document_text("file.pdf", bytes);
    ASSERT_FALSE(text.ok()) << what;
    // Each reason follows this shared prefix and must not be empty; the one for the encrypted file
    // is also compared in full below.
    EXPECT_TRUE(text.error().starts_with("could not parse this PDF: "))
        << what << ": " << text.error();
    EXPECT_GT(text.error().size(), std::string("could not parse this PDF: ").size()) << what;
  }
  EXPECT_EQ(extract_document_text("f.pdf", document_fixture("encrypted.pdf")).error(),
            "could not parse this PDF: the document is encrypted and needs a password");
}

TEST(ExtractDocumentText, DamagedFilesFailCleanly) {
  // Every cut and a spread of flipped bytes: each attempt either reads or fails with the
  // kind's text, and none brings the process down.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.docx", docx_with_body(paragraph("Some words") + paragraph("More words"))},
      {"a.odt", odt_with_text("<text:p>Some words</text:p>")},
      {"a.pdf", pdf_with_pages({pdf_text_lines({"Some words", "More words"})})},
      {"a.docx", document_fixture("deflate64.docx")},
  };
  for (const auto& [name, bytes] : files) {
    // Tries about 150 positions in a large file: 3000 bytes give a step of 20. Under 150 bytes the
    // division gives 0, and without the minimum of 1 the loop would never advance.
    const std::size_t step = std::max<std::size_t>(1, bytes.size() / 150);
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      std::string flipped = bytes;
      // The mask is not zero, so the byte always changes.
      flipped[at] = static_cast<char>(flipped[at] ^ 0xA5);
      // The cut at position 0 is the empty file.
      for (const std::string& damaged : {bytes.substr(0, at), flipped}) {
        const Result<std::string> text = extract_document_text(name, damaged);
        // Damage may land where it does not matter, so a successful read is accepted as well.
        if (!text.ok()) {
          EXPECT_FALSE(text.error().empty());
        }
      }
    }
  }
}

std::string docx_of_length(std::size_t characters) {
  // Two-byte letters, so a cut counted in bytes would show.
  std::string text;
  for (std::size_t i = 0; i < characters; ++i) {
    // One letter in a thousand is a single byte: 400,000 characters make 399,600 × 2 + 400 =
    // 799,600 bytes, far from the character count.
    text += i % 1000 == 999 ? "x" : "\xC3\xA9";
  }
  return docx_with_body(paragraph(text));
}

TEST(ExtractDocumentText, CutsAtFourHundredThousandCharactersWithANote) {
  // The limit itself still fits: exactly 400,000 characters pass without a note.
  const Result<std::string> exact = extract_document_text("a.docx", docx_of_length(400'000));
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(text::code_point_count(*exact), 400'000u);
  EXPECT_FALSE(exact->ends_with(kNote));

  const Result<std::string> longer = extract_document_text("a.docx", docx_of_length(400'001));
  ASSERT_TRUE(longer.ok()) << longer.error();
  ASSERT_TRUE(longer->ends_with(kNote));
  // The note is added on top of the limit, so it is taken off before counting. Both inputs agree
  // in their first 400,000 characters, which is why the kept part equals the shorter text.
  const std::string kept = longer->substr(0, longer->size() - kNote.size());
  EXPECT_EQ(text::code_point_count(kept), 400'000u);
  EXPECT_EQ(kept, *exact);
}

TEST(ExtractDocumentCommand, AnswersTheTextOfTheDecodedDocument) {
  testing::CommandHarness harness;
  const std::string docx = docx_with_body(paragraph("From the page"));
  const testing::Answer answer = harness.call(
      "extract_document", {{"name", "Letter.DOCX"}, {"dataBase64", text::base64_encode(docx)}});
  ASSERT_TRUE(answer.resolved) << answer.failure();
  EXPECT_EQ(answer.value, "From the page");
}

TEST(ExtractDocumentCommand, FailureTextsReachThePageUnchanged) {
  testing::CommandHarness harness;
  std::string docx = docx_with_body(paragraph("x"));
  // Base64 pads only when the length is not a multiple of 3, and the first case needs padding to
  // strip, so the text grows until the archive has such a length.
  for (std::string words = "xy"; docx.size() % 3 == 0; words += "y") {
    docx = docx_with_body(paragraph(words));
  }
  const std::string docx_base64 = text::base64_encode(docx);
  ASSERT_TRUE(docx_base64.ends_with('='));
  std::string url_safe = text::base64_encode(std::string("\xFB\xFF\xBF", 3));
  // Turns the standard alphabet into the URL-safe one, which the command refuses.
  std::replace(url_safe.begin(), url_safe.end(), '+', '-');
  std::replace(url_safe.begin(), url_safe.end(), '/', '_');
  // Data that does not decode fails the same way whether padding is missing, the alphabet is wrong
  // or a data: prefix is left on. With decodable data the failures of the extraction itself come
  // through word for word.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"a.docx", docx_base64.substr(0, docx_base64.find_last_not_of('=') + 1),
       "could not read the file data"},
      {"a.docx", url_safe, "could not read the file data"},
      {"a.docx", "data:application/pdf;base64," + docx_base64, "could not read the file data"},
      {"a.doc", docx_base64, "unsupported document type"},
      {"a.odt", docx_base64, "not a readable OpenDocument file"},
      {"a.docx", text::base64_encode(docx_with_body("<w:p/>")), kNoText},
  };
  for (const auto& [name, data, failure] : cases) {
    const testing::Answer answer =
        harness.call("extract_document", {{"name", name}, {"dataBase64", data}});
    EXPECT_FALSE(answer.resolved) << name << " " << data;
    EXPECT_EQ(answer.failure(), failure) << name << " " << data;
  }
}

} // namespace
} // namespace quenbrix::documents
