#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Builders for document fixtures: ZIP archives with a chosen compression method per entry,
// Word and OpenDocument files around a given XML part, and small PDFs.
namespace quenbrix::testing {

enum class ZipMethod : std::uint16_t {
  stored = 0,
  deflate = 8,
  deflate64 = 9,
  bzip2 = 12,
  lzma = 14,
  zstd = 93,
  xz = 95,
  aes = 99,
};

std::string zip_method_name(ZipMethod method);

struct ZipEntry {
  std::string name;
  std::string content;
  ZipMethod method = ZipMethod::deflate;
  // Written as they are instead of the compressed content (for methods we cannot write).
  std::optional<std::string> raw_data;
  std::uint16_t flags = 0;
  // The uncompressed size the headers claim; the real one when unset.
  std::optional<std::uint32_t> declared_size;
};

ZipEntry zip_entry(std::string name, std::string content, ZipMethod method = ZipMethod::deflate);

// Compresses with the method's own library (deflate, bzip2, LZMA, XZ, Zstandard, stored).
std::string compress_for_zip(ZipMethod method, std::string_view content);

std::string build_zip(const std::vector<ZipEntry>& entries);

// A .docx whose "word/document.xml" is `body` inside the usual document and body elements.
std::string docx_with_body(std::string_view body, ZipMethod method = ZipMethod::deflate);
// A .odt whose "content.xml" holds `text` inside office:document-content/body/text.
std::string odt_with_text(std::string_view text, ZipMethod method = ZipMethod::deflate);

// A PDF with one page per content stream (Helvetica as /F1), offsets all correct.
std::string pdf_with_pages(const std::vector<std::string>& content_streams);
// A content stream that writes each line with /F1 down the page.
std::string pdf_text_lines(const std::vector<std::string>& lines);

// A committed fixture under the test data folder's "documents" folder.
std::string document_fixture(std::string_view file_name);

} // namespace quenbrix::testing
