#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/result.h"

namespace quenbrix::pdf_reader {

// The plain text of every page, pages separated by a blank line, cut to at most `max_bytes`
// at a character boundary; or why the file cannot be read (not a PDF, needs a password).
Result<std::string> read_pdf_text(const std::vector<char>& bytes, std::size_t max_bytes);

} // namespace quenbrix::pdf_reader
