#include "documents/pdf_text.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include "text/unicode_text.h"

namespace quenbrix::documents {

namespace {

// Poppler reports its complaints through one process-wide function. Each thread collects
// them for the document it is reading, so a failed load can say why; nothing goes to the
// standard error stream.
thread_local std::vector<std::string>* collected_messages = nullptr;

void collect_message(const std::string& message, void*) {
  if (collected_messages != nullptr && collected_messages->size() < 16) {
    collected_messages->push_back(message);
  }
}

class MessageCapture {
public:
  MessageCapture() {
    static std::once_flag installed;
    std::call_once(installed, [] { poppler::set_debug_error_function(collect_message, nullptr); });
    collected_messages = &messages_;
  }
  ~MessageCapture() { collected_messages = nullptr; }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  // The last complaint, without poppler's "error: " or "error (offset): " lead.
  std::string last(std::string_view otherwise) const {
    if (messages_.empty()) {
      return std::string(otherwise);
    }
    std::string_view message = messages_.back();
    if (message.starts_with("error")) {
      const std::size_t colon = message.find(": ");
      if (colon != std::string_view::npos) {
        message.remove_prefix(colon + 2);
      }
    }
    return std::string(message);
  }

private:
  std::vector<std::string> messages_;
};

std::string to_text(const poppler::ustring& text) {
  const poppler::byte_array utf8 = text.to_utf8();
  return text::decode_utf8_lossy(std::string_view(utf8.data(), utf8.size()));
}

Result<std::string> read_pdf(const std::vector<char>& copy) {
  const std::string prefix = "could not parse this PDF: ";
  MessageCapture messages;
  if (copy.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail(prefix + "the file is too large");
  }
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(copy.data(), static_cast<int>(copy.size())));
  if (!document) {
    return fail(prefix + messages.last("the file is not a PDF document"));
  }
  // A locked document must not be asked for its pages: poppler does not guard them.
  if (document->is_locked()) {
    return fail(prefix + "the document is encrypted and needs a password");
  }
  std::string out;
  const int pages = document->pages();
  for (int index = 0; index < pages; ++index) {
    std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) {
      continue;
    }
    const std::string text =
        to_text(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
    if (!out.empty()) {
      out += "\n\n";
    }
    out += text;
  }
  return out;
}

} // namespace

Result<std::string> extract_pdf_text(std::string_view bytes) {
  // Poppler keeps pointers into the data for the document's whole life, so it reads a copy
  // that outlives it.
  const std::vector<char> copy(bytes.begin(), bytes.end());
  try {
    return read_pdf(copy);
  } catch (...) {
    return fail("could not parse this PDF");
  }
}

} // namespace quenbrix::documents
