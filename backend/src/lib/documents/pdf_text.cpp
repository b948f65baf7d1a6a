/*
 * Gets a PDF's text from a separate program, which is given the file's bytes and answers with one
 * tagged reply. Time is limited on both sides: the helper gets a processor limit on its command
 * line, and this program passes its own time and output limits to the process runner. The reply
 * counts only after a normal exit.
 */
#include "documents/pdf_text.h"

#include <filesystem>

#include "documents/pdf_reader_protocol.h"
#include "process/helper_process.h"
#include "text/unicode_text.h"

namespace quenbrix::documents {

namespace {

constexpr std::string_view kCannotParse = "could not parse this PDF";

std::vector<std::string> full_command(const PdfReaderSetup& reader) {
  // Rounded up, so 1500 ms becomes 2 and a limit under a second does not become 0.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(reader.time_limit).count();
  std::vector<std::string> command = reader.command;
  command.insert(command.end(),
                 {std::string(kMemoryBudgetOption), std::to_string(reader.memory_budget),
                  std::string(kCpuSecondsOption), std::to_string(seconds)});
  return command;
}

} // namespace

PdfReaderSetup installed_pdf_reader() {
  PdfReaderSetup reader;
  reader.command = {
      (std::filesystem::path(process::executable_folder()) / kPdfReaderProgram).string()};
  return reader;
}

Result<std::string> extract_pdf_text(std::string_view bytes, const PdfReaderSetup& reader) {
  process::HelperLimits limits;
  limits.time_limit = reader.time_limit;
  // One byte more than the text, for the tag.
  limits.max_output_bytes = 1 + kMaxPdfTextBytes;
  Result<process::HelperRun> run = process::run_helper(full_command(reader), bytes, limits);
  if (!run) {
    return fail(std::string(kCannotParse) + ": the PDF reader could not be started (" +
                run.error() + ")");
  }
  const std::string_view reply = run->output;
  // Output of a reader that broke down may be incomplete, so it is dropped even when there is
  // some.
  if (!run->exited_normally() || reply.empty()) {
    return fail(std::string(kCannotParse));
  }
  // The reader has read a hostile file: its reply is checked like outside input.
  const char tag = reply.front();
  const std::string_view content = reply.substr(1);
  if (tag == kTextReply) {
    return text::decode_utf8_lossy(content);
  }
  // A reason that is empty or too long gives way to the plain message.
  if (tag == kFailureReply && !content.empty() && content.size() <= kMaxPdfFailureBytes) {
    return fail(std::string(kCannotParse) + ": " + text::decode_utf8_lossy(content));
  }
  return fail(std::string(kCannotParse));
}

} // namespace quenbrix::documents
