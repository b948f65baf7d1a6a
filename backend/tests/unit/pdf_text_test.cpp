/*
 * Checks PDF text extraction, which runs a separate reader process, using both the installed
 * reader and shell scripts in its place. A reply starts with T before text or E before a reason. A
 * crash, a failing exit, an overrun limit or an unknown reply gives the bare failure, with any
 * text already received thrown away. Ordinary reads through extract_document_text show that
 * extraction still works afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "documents/document_text.h"
#include "documents/pdf_text.h"
#include "support/document_fixtures.h"

namespace quenbrix::documents {
namespace {

using std::chrono::milliseconds;
using testing::pdf_text_lines;
using testing::pdf_with_pages;

// A stand-in for the reader: a shell script, given the reader's own arguments after it.
PdfReaderSetup reader_script(const std::string& script,
                             milliseconds time_limit = milliseconds(20'000)) {
  PdfReaderSetup reader = installed_pdf_reader();
  // After sh -c and the script, the next word becomes $0 and the arguments added later become $1
  // onwards. Without that word the first added argument would be missing from "$*".
  reader.command = {"/bin/sh", "-c", script, "quenbrix-pdf-text"};
  reader.time_limit = time_limit;
  return reader;
}

// A readable document, so a failure in a test comes from the reader used and not from the file.
const std::string kPdf = pdf_with_pages({pdf_text_lines({"Still readable"})});

TEST(ExtractPdfText, AReaderThatBreaksDownGivesTheBareFailureAndTheNextFileIsRead) {
  // exec replaces the shell, so the process that is started is itself the one that hangs or
  // floods. "Thalf a" and "Tall of it" are valid replies cut off by a bad end, which must not pass
  // as text.
  const struct {
    const char* what;
    const char* script;
    const char* expected;
  } cases[] = {
      {"crash", "kill -SEGV $$", "could not parse this PDF"},
      {"abort after a part of its text", "printf 'Thalf a'; kill -ABRT $$",
       "could not parse this PDF"},
      {"hang", "exec sleep 30", "could not parse this PDF"},
      {"endless text", "exec yes T", "could not parse this PDF"},
      {"killed for its memory", "printf 'Tall of it'; kill -KILL $$", "could not parse this PDF"},
      {"whole text, then a failing exit", "printf 'Tall of it'; exit 1",
       "could not parse this PDF"},
      {"no reply", "exit 0", "could not parse this PDF"},
      {"a reply of no known kind", "printf 'Xsomething'", "could not parse this PDF"},
      {"a reason without words", "printf E", "could not parse this PDF"},
      {"a reason too long to be one", "printf E; head -c 5000 /dev/zero | tr '\\0' a",
       "could not parse this PDF"},
      {"its reason", "printf 'Ethe file is not a PDF document'",
       "could not parse this PDF: the file is not a PDF document"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const Result<std::string> text =
        extract_pdf_text(kPdf, reader_script(c.script, milliseconds(500)));
    // Far above the 500 ms limit to allow for a slow machine, but below the 30 seconds of sleep,
    // so a reader that is waited for instead of ended fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.what;
    ASSERT_FALSE(text) << c.what;
    EXPECT_EQ(text.error(), c.expected) << c.what;
  }
  const Result<std::string> text = extract_document_text("next.pdf", kPdf);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Still readable");
}

TEST(ExtractPdfText, TheReadersTextIsTakenAsValidUtf8) {
  // The shell's printf turns \377 into the byte 0xFF, which is never valid in UTF-8 and comes back
  // as U+FFFD. The leading T is taken off.
  const Result<std::string> text = extract_pdf_text(kPdf, reader_script("printf 'Tok \\377'"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "ok \xEF\xBF\xBD");
}

TEST(ExtractPdfText, TheReaderIsToldItsLimits) {
  PdfReaderSetup reader = reader_script("printf 'T%s' \"$*\"");
  reader.memory_budget = 12345;
  reader.time_limit = milliseconds(2'500);
  // The 2,500 ms limit reaches the reader as 3 CPU seconds, rounded up to whole seconds.
  EXPECT_EQ(extract_pdf_text(kPdf, reader).value(), "--memory-budget 12345 --cpu-seconds 3");
}

// A page with a long comment in its content, so that the file is large.
std::string pdf_of_size(std::size_t bytes) {
  // In PDF content a % starts a comment that runs to the end of the line; without the line feed it
  // would swallow the text as well.
  return pdf_with_pages({"%" + std::string(bytes, 'x') + "\n" + pdf_text_lines({"Big file"})});
}

TEST(ExtractPdfText, TheReaderStopsWhereItsMemoryEnds) {
  // The filler alone is four times the budget set below. The same bytes are read with the normal
  // setup afterwards, which shows that the budget caused the failure.
  const std::string big = pdf_of_size(4 << 20);
  PdfReaderSetup tight = installed_pdf_reader();
  tight.memory_budget = 1 << 20;
  // With AddressSanitizer the refused allocation ends in the sanitizer's report, which then
  // hangs for want of memory until the time limit ends it.
  tight.time_limit = milliseconds(3'000);
  const Result<std::string> refused = extract_pdf_text(big, tight);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not parse this PDF");

  const Result<std::string> read = extract_document_text("big.pdf", big);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "Big file");
}

TEST(ExtractPdfText, ALargeFileIsReadWhole) {
  // The text stands after 20 MiB of filler, so a file passed on only in part would lose it.
  const Result<std::string> read = extract_document_text("big.pdf", pdf_of_size(20 << 20));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "Big file");
}

TEST(ExtractPdfText, AMissingReaderIsReportedAsSuch) {
  PdfReaderSetup reader = installed_pdf_reader();
  reader.command = {"/nonexistent/quenbrix-pdf-text"};
  // A reader that can't be started gives the command and the system's error, unlike one that
  // breaks down while running.
  EXPECT_EQ(extract_pdf_text(kPdf, reader).error(),
            "could not parse this PDF: the PDF reader could not be started "
            "(/nonexistent/quenbrix-pdf-text: No such file or directory (os error 2))");
}

TEST(ExtractPdfText, ThePdfLibraryNeverRunsInThisProcess) {
  // The extraction has to succeed first; otherwise the library's absence would prove nothing.
  ASSERT_TRUE(extract_document_text("a.pdf", kPdf));
  // On Linux this lists the files mapped into the process, so a loaded library would show up by
  // its path.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    EXPECT_EQ(line.find("libpoppler"), std::string::npos) << line;
  }
}

} // namespace
} // namespace quenbrix::documents
