#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

// Text of attached and workspace documents: PDF, Word (.docx) and OpenDocument (.odt),
// chosen by the file's name.
namespace quenbrix::documents {

// True when the name, lower-cased, ends in ".pdf", ".docx" or ".odt".
bool is_document_name(std::string_view name);

// The document's text, or a failure text such as "unsupported document type".
Result<std::string> extract_document_text(std::string_view name, std::string_view bytes);

} // namespace quenbrix::documents
