#include "documents/document_text.h"

#include <array>

namespace quenbrix::documents {

bool is_document_name(std::string_view name) {
  // Only ASCII letters are compared, and no non-ASCII character lower-cases to one of the
  // letters of these endings, so an ASCII lower-casing of the tail decides exactly as a full
  // Unicode lower-casing would.
  static constexpr std::array<std::string_view, 3> kEndings = {".pdf", ".docx", ".odt"};
  for (const std::string_view ending : kEndings) {
    if (name.size() < ending.size()) {
      continue;
    }
    const std::string_view tail = name.substr(name.size() - ending.size());
    bool same = true;
    for (std::size_t i = 0; i < tail.size(); ++i) {
      char c = tail[i];
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
      same = same && c == ending[i];
    }
    if (same) {
      return true;
    }
  }
  return false;
}

Result<std::string> extract_document_text(std::string_view, std::string_view) {
  // The PDF, Word and OpenDocument readers are not part of the program yet.
  return fail("unsupported document type");
}

} // namespace quenbrix::documents
