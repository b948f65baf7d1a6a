#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// PDF text comes from the PDF reader, a helper program beside this one: the PDF library is
// not trusted with this program's life, so a file it crashes on, hangs on or eats memory
// over ends only the helper.
namespace quenbrix::documents {

struct PdfReaderSetup {
  // The helper's path and any arguments before the ones this program adds.
  std::vector<std::string> command;
  std::chrono::milliseconds time_limit{60'000};
  // Address space the reader may add to what it starts with.
  std::uint64_t memory_budget = std::uint64_t{1} << 30;
};

// The reader installed beside the running executable.
PdfReaderSetup installed_pdf_reader();

// The plain text of every page of a PDF, pages separated by a blank line. Fails with
// "could not parse this PDF: " and the reader's reason when the file cannot be opened or
// needs a password, and with "could not parse this PDF" alone when the reader breaks down
// on it (crashes, runs out of time or memory).
Result<std::string> extract_pdf_text(std::string_view bytes,
                                     const PdfReaderSetup& reader = installed_pdf_reader());

} // namespace quenbrix::documents
