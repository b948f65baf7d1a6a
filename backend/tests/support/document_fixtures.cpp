/*
 * Assembles document files in memory as byte strings: ZIP archives, the Word and OpenDocument
 * packages built on them, and PDFs. The package builders wrap their XML in entries and hand them
 * to build_zip, which gets each entry's data from compress_for_zip unless the entry brings its
 * own. For PDFs, pdf_text_lines writes a content stream and pdf_with_pages puts such streams into
 * a complete file. The functions share no state, and a codec that fails raises an exception rather
 * than yielding a partial fixture.
 */
#include "support/document_fixtures.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <filesystem>
#include <stdexcept>

#include "support/test_app.h"

namespace quenbrix::testing {

namespace {

// Writes the low byte first, as ZIP headers require, and ignores bits above 16. put32 builds on
// it, so 0x04034b50 comes out as the bytes 50 4b 03 04.
void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

std::string deflate_raw(std::string_view content) {
  z_stream stream{};
  // Negative window bits select a raw deflate stream without the zlib header and checksum, which
  // is the form a ZIP entry holds.
  if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the worst-case size, so one Z_FINISH call can complete the stream and any
  // result but Z_STREAM_END counts as a failure.
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
    throw std::runtime_error("deflate");
  }
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string bzip2(std::string_view content) {
  // Leaves room for input that grows: 1000 bytes get 1000 + 10 + 600 = 1610. The call reads size
  // as the capacity and overwrites it with the length written.
  unsigned int size = static_cast<unsigned int>(content.size() + content.size() / 100 + 600);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(content.data()),
                               static_cast<unsigned int>(content.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("bzip2");
  }
  out.resize(size);
  return out;
}

// Encodes with no container or header, so a reader has to learn the filter settings elsewhere;
// zip_lzma stores them in front of this output.
std::string lzma_raw(lzma_filter* filters, std::string_view content) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
    throw std::runtime_error("lzma_raw_encoder");
  }
  // Half as much again plus 1024 bytes, so 100 bytes get 1174. Should the output not fit,
  // lzma_code does not report the end of the stream and the function throws.
  std::string out(content.size() + content.size() / 2 + 1024, '\0');
  stream.next_in = reinterpret_cast<const std::uint8_t*>(content.data());
  stream.avail_in = content.size();
  stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  stream.avail_out = out.size();
  if (lzma_code(&stream, LZMA_FINISH) != LZMA_STREAM_END) {
    throw std::runtime_error("lzma_code");
  }
  out.resize(stream.total_out);
  lzma_end(&stream);
  return out;
}

// ZIP's LZMA entries: SDK version, the size of the properties, the properties, then a raw
// LZMA stream ending in its end marker (flag bit 1 tells the reader so).
std::string zip_lzma(std::string_view content) {
  lzma_options_lzma options;
  // The preset function returns true on failure, unlike the calls below that return LZMA_OK on
  // success.
  if (lzma_lzma_preset(&options, 6)) {
    throw std::runtime_error("lzma_lzma_preset");
  }
  // The filter chain has no length field; the LZMA_VLI_UNKNOWN entry ends it.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint32_t properties_size = 0;
  // The buffer and the length field below are both fixed at 5 bytes, so another size must stop
  // here.
  if (lzma_properties_size(&properties_size, filters) != LZMA_OK || properties_size != 5) {
    throw std::runtime_error("lzma_properties_size");
  }
  std::string properties(5, '\0');
  if (lzma_properties_encode(filters, reinterpret_cast<std::uint8_t*>(properties.data())) !=
      LZMA_OK) {
    throw std::runtime_error("lzma_properties_encode");
  }
  std::string out;
  // With the version bytes and the 16-bit length, the entry begins 10 02 05 00; the five property
  // bytes follow and the stream starts at byte 9.
  out += static_cast<char>(16);
  out += static_cast<char>(2);
  put16(out, 5);
  out += properties;
  out += lzma_raw(filters, content);
  return out;
}

std::string xz(std::string_view content) {
  std::string out(lzma_stream_buffer_bound(content.size()), '\0');
  // The encoder uses this as its write position, so it must start at zero; afterwards it is the
  // length of the finished .xz file.
  std::size_t written = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const std::uint8_t*>(content.data()), content.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &written,
                              out.size()) != LZMA_OK) {
    throw std::runtime_error("xz");
  }
  out.resize(written);
  return out;
}

std::string zstd(std::string_view content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const std::size_t written =
      ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 19);
  // The return value is either a length or an error code, so it has to be checked before it is
  // used to resize.
  if (ZSTD_isError(written)) {
    throw std::runtime_error("zstd");
  }
  out.resize(written);
  return out;
}

// Parentheses delimit a PDF string and the backslash escapes, so each gets a backslash in front:
// a(b) becomes a\(b\).
std::string pdf_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

} // namespace

std::string zip_method_name(ZipMethod method) {
  switch (method) {
  case ZipMethod::stored:
    return "stored";
  case ZipMethod::deflate:
    return "deflate";
  case ZipMethod::deflate64:
    return "deflate64";
  case ZipMethod::bzip2:
    return "bzip2";
  case ZipMethod::lzma:
    return "lzma";
  case ZipMethod::zstd:
    return "zstd";
  case ZipMethod::xz:
    return "xz";
  case ZipMethod::aes:
    return "aes";
  }
  return "unknown";
}

// Leaves flags, raw_data and declared_size at their defaults, so the headers match the content. A
// test that wants them to disagree sets those fields on the result.
ZipEntry zip_entry(std::string name, std::string content, ZipMethod method) {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.content = std::move(content);
  entry.method = method;
  return entry;
}

std::string compress_for_zip(ZipMethod method, std::string_view content) {
  switch (method) {
  case ZipMethod::stored:
    return std::string(content);
  case ZipMethod::deflate:
    return deflate_raw(content);
  case ZipMethod::bzip2:
    return bzip2(content);
  case ZipMethod::lzma:
    return zip_lzma(content);
  case ZipMethod::xz:
    return xz(content);
  case ZipMethod::zstd:
    return zstd(content);
  // Nothing here can encode these two, so an entry using them needs raw_data, which lets build_zip
  // skip this function.
  case ZipMethod::deflate64:
  case ZipMethod::aes:
    break;
  }
  throw std::invalid_argument("no compressor for " + zip_method_name(method));
}

// Goes through the entries once, appending local headers with data to one string and matching
// central directory records to another, then joins them and adds the end record. An empty list
// gives just that 22-byte record.
std::string build_zip(const std::vector<ZipEntry>& entries) {
  std::string body;
  std::string directory;
  for (const ZipEntry& entry : entries) {
    // Raw data replaces only the stored bytes. The checksum and, by default, the uncompressed size
    // still come from content, so set content to what the raw data should unpack to.
    const std::string data =
        entry.raw_data ? *entry.raw_data : compress_for_zip(entry.method, entry.content);
    const auto crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(entry.content.data()), entry.content.size()));
    // An overridden size goes into both headers alike, while the compressed size remains the real
    // length of the data.
    const std::uint32_t size = entry.declared_size
                                   ? *entry.declared_size
                                   : static_cast<std::uint32_t>(entry.content.size());
    std::uint16_t flags = entry.flags;
    // zip_lzma output ends with a marker, and this bit announces it. With raw data the caller
    // knows whether there is one and sets the flags itself.
    if (entry.method == ZipMethod::lzma && !entry.raw_data) {
      flags |= 2;
    }
    const auto method = static_cast<std::uint16_t>(entry.method);
    // Must be taken before the local header is appended, because the directory points at the start
    // of that header; the first entry gets 0.
    const std::uint32_t offset = static_cast<std::uint32_t>(body.size());

    put32(body, 0x04034b50);
    put16(body, 63);
    put16(body, flags);
    put16(body, method);
    put16(body, 0);
    // A DOS date packs the month above five bits of day, so 0x21 is 1 January 1980. A fixed value
    // keeps the timestamp fields the same on every run.
    put16(body, 0x21);
    put32(body, crc);
    put32(body, static_cast<std::uint32_t>(data.size()));
    put32(body, size);
    put16(body, static_cast<std::uint32_t>(entry.name.size()));
    put16(body, 0);
    body += entry.name;
    body += data;

    // This record repeats the local header's values, and the two must be changed together. It has
    // two version fields, one for the writer and one for the reader.
    put32(directory, 0x02014b50);
    put16(directory, 63);
    put16(directory, 63);
    put16(directory, flags);
    put16(directory, method);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(data.size()));
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(entry.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, offset);
    directory += entry.name;
  }
  std::string zip = body + directory;
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, static_cast<std::uint32_t>(entries.size()));
  put16(zip, static_cast<std::uint32_t>(entries.size()));
  put32(zip, static_cast<std::uint32_t>(directory.size()));
  // The directory directly follows the body, so the body's length is its offset. One stored entry
  // "a" holding "hi" takes 30 + 1 + 2 = 33 bytes, which puts the directory at 33.
  put32(zip, static_cast<std::uint32_t>(body.size()));
  put16(zip, 0);
  return zip;
}

// The body is inserted without escaping, so it has to be well-formed XML using the w: prefix. The
// chosen method applies to all three entries.
std::string docx_with_body(std::string_view body, ZipMethod method) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body>" +
      std::string(body) + "<w:sectPr/></w:body></w:document>";
  return build_zip({
      zip_entry("[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>", method),
      zip_entry("_rels/.rels", "<?xml version=\"1.0\"?><Relationships/>", method),
      zip_entry("word/document.xml", xml, method),
  });
}

std::string odt_with_text(std::string_view text, ZipMethod method) {
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<office:document-content "
                          "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                          "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\">"
                          "<office:body><office:text>" +
                          std::string(text) +
                          "</office:text></office:body></office:document-content>";
  // OpenDocument wants the mimetype entry first and uncompressed so that the type can be read at a
  // fixed position; the method argument therefore affects only the other entries.
  return build_zip({
      zip_entry("mimetype", "application/vnd.oasis.opendocument.text", ZipMethod::stored),
      zip_entry("content.xml", xml, method),
      zip_entry("styles.xml", "<?xml version=\"1.0\"?><office:document-styles/>", method),
  });
}

std::string pdf_text_lines(const std::vector<std::string>& lines) {
  std::string stream = "BT /F1 18 Tf 72 720 Td";
  bool first = true;
  for (const std::string& line : lines) {
    if (!first) {
      // Td moves relative to the start of the current line, so the first line stays at y 720, the
      // second lands at 692 and the third at 664.
      stream += " 0 -28 Td";
    }
    stream += " (" + pdf_escape(line) + ") Tj";
    first = false;
  }
  return stream + " ET";
}

std::string pdf_with_pages(const std::vector<std::string>& content_streams) {
  std::vector<std::string> objects;
  const std::size_t pages = content_streams.size();
  // Objects are numbered catalog 1, page tree 2, then a page and its content stream in turn, and
  // the font last. Two pages use 3 and 4, then 5 and 6, which makes the font 7.
  const std::size_t font = 3 + 2 * pages;
  std::string kids;
  for (std::size_t i = 0; i < pages; ++i) {
    kids += (i == 0 ? "" : " ") + std::to_string(3 + 2 * i) + " 0 R";
  }
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  // The push order has to follow that numbering, because an object's number is later taken from
  // its index plus one.
  for (std::size_t i = 0; i < pages; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                      "<< /F1 " +
                      std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(4 + 2 * i) +
                      " 0 R >>");
    const std::string& stream = content_streams[i];
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Recorded before the object is appended, so it points at the object's number; the first is 9,
    // the length of the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    std::string number = std::to_string(offset);
    // Cross-reference entries must be exactly 20 bytes, since readers find them by index. Offset 9
    // becomes "0000000009 00000 n" followed by a space and a newline.
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string document_fixture(std::string_view file_name) {
  const std::filesystem::path path =
      std::filesystem::path(QUENBRIX_TEST_DATA_DIR) / "documents" / std::string(file_name);
  std::string bytes = read_file(path);
  // This text is treated as the sign of an absent file; throwing here stops a test from parsing it
  // as a document.
  if (bytes == "<missing>") {
    throw std::runtime_error("missing fixture " + path.string());
  }
  return bytes;
}

} // namespace quenbrix::testing
