#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "command/command_body.h"
#include "core/result.h"

// Text of attached and workspace documents: PDF, Word (.docx) and OpenDocument (.odt),
// chosen by the file's name.
namespace quenbrix::documents {

// The most characters of document text handed on; longer texts are cut and get a note.
inline constexpr std::size_t kMaxDocumentChars = 400'000;
inline constexpr std::string_view kTruncatedNote =
    "\n\n[Document truncated \xE2\x80\x94 too long to include in full.]";

// True when the name, lower-cased, ends in ".pdf", ".docx" or ".odt".
bool is_document_name(std::string_view name);

// The document's normalized text, at most kMaxDocumentChars characters plus the note, or a
// failure text such as "unsupported document type". The kind comes from the name alone.
Result<std::string> extract_document_text(std::string_view name, std::string_view bytes);

// Command `extract_document`: `name` and the file's bytes as standard base64 in
// `dataBase64`; answers the text as a JSON string.
CommandAnswer extract_document_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix::documents
