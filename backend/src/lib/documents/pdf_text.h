#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace quenbrix::documents {

// The plain text of every page of a PDF, pages separated by a blank line. Fails with
// "could not parse this PDF: " and the reader's reason when the file cannot be opened or
// needs a password, and with "could not parse this PDF" alone when the reader breaks down
// on it.
Result<std::string> extract_pdf_text(std::string_view bytes);

} // namespace quenbrix::documents
