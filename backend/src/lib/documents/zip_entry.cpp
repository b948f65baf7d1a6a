/*
 * Reads one named entry of an in-memory ZIP archive whole and passes it on only as valid UTF-8.
 * libarchive finds and decompresses the entry first. When reading its data fails, a second path
 * parses the central directory itself and tries the entry as Deflate64. If that path gives no
 * answer, libarchive's error stands. Both paths keep to the same byte limit, and both view the
 * archive bytes without copying them, so the caller's buffer must live through the call.
 */
#include "documents/zip_entry.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "documents/deflate64.h"
#include "text/unicode_text.h"

namespace quenbrix::documents {

namespace {

constexpr std::uint16_t kMethodDeflate64 = 9;

// The text belongs to the reader, so it is copied before the reader is freed. `otherwise` serves
// when libarchive has set no text.
std::string reader_error(archive* reader, std::string_view otherwise) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? std::string(text) : std::string(otherwise);
}

Failure too_large(std::size_t max_bytes) {
  return fail("the entry decompresses to more than " + std::to_string(max_bytes) + " bytes");
}

// Little-endian fields of the archive's own structures, read with bounds checks.
class Bytes {
public:
  explicit Bytes(std::string_view data) : data_(data) {}
  // Testing the offset first keeps the subtraction from wrapping, which `offset + size` could do
  // with numbers read from the file. With 100 bytes, offset 90 and size 10 pass, while size 11
  // fails.
  bool has(std::uint64_t offset, std::uint64_t size) const {
    return offset <= data_.size() && size <= data_.size() - offset;
  }
  // Goes from the last byte to the first, so the bytes 50 4B give 0x4B50. The range is not tested
  // here: the caller must have established it, and `size` may be at most 8.
  std::uint64_t le(std::uint64_t offset, int size) const {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
      value = (value << 8) | static_cast<unsigned char>(data_[offset + i]);
    }
    return value;
  }
  std::string_view slice(std::uint64_t offset, std::uint64_t size) const {
    return data_.substr(offset, size);
  }
  std::size_t size() const { return data_.size(); }

private:
  std::string_view data_;
};

// Sizes and offset are 64 bits wide, though their plain fields have 32, because a Zip64 extra
// field may replace them.
struct CentralEntry {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
};

struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t entries = 0;
};

std::optional<Directory> find_directory(const Bytes& zip) {
  constexpr std::uint64_t kEndSize = 22;
  if (zip.size() < kEndSize) {
    return std::nullopt;
  }
  const std::uint64_t last = zip.size() - kEndSize;
  // The end record is 22 bytes, followed by a comment of at most 65,535. In an archive of 100,000
  // bytes the search therefore covers offsets 99,978 down to 34,443.
  const std::uint64_t lowest = last > 0xFFFF ? last - 0xFFFF : 0;
  // The test comes before the decrement, so the first offset tried is `last`, the final one is
  // `lowest`, and a `lowest` of 0 ends the unsigned loop properly. The record nearest the end
  // wins.
  for (std::uint64_t at = last + 1; at-- > lowest;) {
    if (zip.le(at, 4) != 0x06054b50) {
      continue;
    }
    Directory directory{zip.le(at + 16, 4), zip.le(at + 10, 2)};
    if (directory.offset != 0xFFFFFFFF && directory.entries != 0xFFFF) {
      return directory;
    }
    // Zip64: the locator just before points at the larger end record.
    if (at < 20 || zip.le(at - 20, 4) != 0x07064b50) {
      return std::nullopt;
    }
    const std::uint64_t end64 = zip.le(at - 20 + 8, 8);
    // The offset is an arbitrary 64-bit number from the file, so the whole 56-byte record must fit
    // before a field is read.
    if (!zip.has(end64, 56) || zip.le(end64, 4) != 0x06064b50) {
      return std::nullopt;
    }
    return Directory{zip.le(end64 + 48, 8), zip.le(end64 + 32, 8)};
  }
  return std::nullopt;
}

// Walks the records in order and takes the first whose name matches byte for byte. A damaged
// record before the match ends the search with none.
std::optional<CentralEntry> find_central_entry(const Bytes& zip, std::string_view name) {
  const std::optional<Directory> directory = find_directory(zip);
  if (!directory) {
    return std::nullopt;
  }
  std::uint64_t at = directory->offset;
  for (std::uint64_t i = 0; i < directory->entries; ++i) {
    // The entry count also comes from the file. A count that is too high does no harm, as the walk
    // stops at the first record that does not fit or lacks its signature.
    if (!zip.has(at, 46) || zip.le(at, 4) != 0x02014b50) {
      return std::nullopt;
    }
    const std::uint64_t name_size = zip.le(at + 28, 2);
    const std::uint64_t extra_size = zip.le(at + 30, 2);
    const std::uint64_t comment_size = zip.le(at + 32, 2);
    if (!zip.has(at + 46, name_size + extra_size + comment_size)) {
      return std::nullopt;
    }
    if (zip.slice(at + 46, name_size) == name) {
      CentralEntry entry;
      entry.flags = static_cast<std::uint16_t>(zip.le(at + 8, 2));
      entry.method = static_cast<std::uint16_t>(zip.le(at + 10, 2));
      entry.crc = static_cast<std::uint32_t>(zip.le(at + 16, 4));
      entry.compressed_size = zip.le(at + 20, 4);
      entry.size = zip.le(at + 24, 4);
      entry.local_offset = zip.le(at + 42, 4);
      // Sizes and offset too large for their fields are in the Zip64 extra field, in this
      // order and only those that overflowed.
      std::uint64_t extra = at + 46 + name_size;
      const std::uint64_t extra_end = extra + extra_size;
      while (extra + 4 <= extra_end) {
        const std::uint64_t id = zip.le(extra, 2);
        const std::uint64_t size = zip.le(extra + 2, 2);
        // A field running past the extra area ends the scan, and the entry keeps the values
        // gathered so far.
        if (extra + 4 + size > extra_end) {
          break;
        }
        if (id == 0x0001) {
          std::uint64_t field = extra + 4;
          for (std::uint64_t* value : {&entry.size, &entry.compressed_size, &entry.local_offset}) {
            // A value that did not overflow takes up no place here. If only the offset is
            // 0xFFFFFFFF, the first 8 bytes belong to the offset, not to a size.
            if (*value == 0xFFFFFFFF && field + 8 <= extra + 4 + size) {
              *value = zip.le(field, 8);
              field += 8;
            }
          }
        }
        extra += 4 + size;
      }
      return entry;
    }
    at += 46 + name_size + extra_size + comment_size;
  }
  return std::nullopt;
}

// libarchive has no Deflate64 decoder, so such an entry is located through the central
// directory and decompressed here. None when the entry is not an unencrypted Deflate64 one.
std::optional<Result<std::string>>
read_deflate64_entry(std::string_view archive_bytes, std::string_view name, std::size_t max_bytes) {
  const Bytes zip(archive_bytes);
  const std::optional<CentralEntry> entry = find_central_entry(zip, name);
  if (!entry || entry->method != kMethodDeflate64 || (entry->flags & 1) != 0) {
    return std::nullopt;
  }
  // Refuses early on the recorded size. That is only the archive's claim, so inflate64 gets the
  // limit too.
  if (entry->size > max_bytes) {
    return too_large(max_bytes);
  }
  const std::uint64_t local = entry->local_offset;
  if (!zip.has(local, 30) || zip.le(local, 4) != 0x04034b50) {
    return fail("bad local file header");
  }
  // The name and extra lengths come from the local header, since its extra field may differ from
  // the central one. A header at 1000 with a 17-byte name and no extra field puts the data at
  // 1047.
  const std::uint64_t data = local + 30 + zip.le(local + 26, 2) + zip.le(local + 28, 2);
  if (!zip.has(data, entry->compressed_size)) {
    return fail("truncated entry data");
  }
  Result<std::string> content = inflate64(zip.slice(data, entry->compressed_size), max_bytes);
  if (!content) {
    return content;
  }
  // A stream can decode without error and still give wrong bytes, so length and checksum are both
  // compared with the central record.
  if (content->size() != entry->size) {
    return fail("decompressed size does not match the archive's record");
  }
  const std::uint32_t crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(content->data()), content->size()));
  if (crc != entry->crc) {
    return fail("ZIP bad CRC");
  }
  return content;
}

struct ReaderFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

Result<std::string> read_with_libarchive(std::string_view archive_bytes,
                                         std::string_view entry_name, std::size_t max_bytes) {
  std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
  if (!reader) {
    return fail("could not create an archive reader");
  }
  archive* a = reader.get();
  // The seekable reader goes by the central directory, the archive's authoritative list.
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_memory(a, archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    return fail(reader_error(a, "not a ZIP archive"));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) {
      return fail("no entry named " + std::string(entry_name));
    }
    // libarchive's statuses fall as they get worse. A mere warning still leaves a usable entry, so
    // only what lies below it ends the read.
    if (status < ARCHIVE_WARN) {
      return fail(reader_error(a, "the archive could not be read"));
    }
    const char* stored = archive_entry_pathname_utf8(entry);
    if (stored == nullptr) {
      stored = archive_entry_pathname(entry);
    }
    if (stored == nullptr || std::string_view(stored) != entry_name) {
      continue;
    }
    if (archive_entry_is_encrypted(entry)) {
      return fail("the entry is encrypted");
    }
    // Spares the decompression when the recorded size is already too large. The size may be unset,
    // so the loop below counts the real bytes as well.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > max_bytes) {
      return too_large(max_bytes);
    }
    std::string content;
    std::array<char, 64 * 1024> buffer;
    for (;;) {
      const la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
      if (got == 0) {
        return content;
      }
      if (got < 0) {
        // The second path starts afresh from the archive bytes, and what was gathered in `content`
        // is dropped. Once it recognises the entry, its result is final, even a failure.
        if (std::optional<Result<std::string>> own =
                read_deflate64_entry(archive_bytes, entry_name, max_bytes)) {
          return std::move(*own);
        }
        return fail(reader_error(a, "corrupt entry data"));
      }
      // `content` never exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and
      // 90 bytes held, 10 more are accepted and 11 refused.
      if (static_cast<std::size_t>(got) > max_bytes - content.size()) {
        return too_large(max_bytes);
      }
      content.append(buffer.data(), static_cast<std::size_t>(got));
    }
  }
}

} // namespace

// The UTF-8 check sits here so that it covers the result of either path.
Result<std::string> read_zip_entry(std::string_view archive, std::string_view entry_name,
                                   std::size_t max_bytes) {
  Result<std::string> content = read_with_libarchive(archive, entry_name, max_bytes);
  if (content && !text::is_valid_utf8(*content)) {
    return fail("the entry is not valid UTF-8");
  }
  return content;
}

} // namespace quenbrix::documents
