#include "pdf_reader/poppler_text.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <string_view>

#include "text/unicode_text.h"

namespace quenbrix::pdf_reader {

namespace {

// Poppler reports its complaints through one process-wide function; they are collected for
// the document being read, so a failed load can say why, and nothing goes to standard error.
class MessageCapture {
public:
  MessageCapture() { poppler::set_debug_error_function(&MessageCapture::collect, this); }
  ~MessageCapture() { poppler::set_debug_error_function(&MessageCapture::ignore, nullptr); }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  // The last complaint, without poppler's "error: " or "error (offset): " lead.
  std::string last(std::string_view otherwise) const {
    if (last_.empty()) {
      return std::string(otherwise);
    }
    std::string_view message = last_;
    if (message.starts_with("error")) {
      const std::size_t colon = message.find(": ");
      if (colon != std::string_view::npos) {
        message.remove_prefix(colon + 2);
      }
    }
    return std::string(message);
  }

private:
  static void collect(const std::string& message, void* capture) {
    static_cast<MessageCapture*>(capture)->last_ = message;
  }
  static void ignore(const std::string&, void*) {}

  std::string last_;
};

std::string to_text(const poppler::ustring& text) {
  const poppler::byte_array utf8 = text.to_utf8();
  return text::decode_utf8_lossy(std::string_view(utf8.data(), utf8.size()));
}

void cut_at_character(std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return;
  }
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  text.resize(end);
}

} // namespace

Result<std::string> read_pdf_text(const std::vector<char>& bytes, std::size_t max_bytes) {
  MessageCapture messages;
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail("the file is too large");
  }
  // Poppler keeps pointers into the data for the document's whole life.
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) {
    return fail(messages.last("the file is not a PDF document"));
  }
  // A locked document must not be asked for its pages: poppler does not guard them.
  if (document->is_locked()) {
    return fail("the document is encrypted and needs a password");
  }
  std::string out;
  const int pages = document->pages();
  for (int index = 0; index < pages && out.size() < max_bytes; ++index) {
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
  cut_at_character(out, max_bytes);
  return out;
}

} // namespace quenbrix::pdf_reader
