// Fuzz target for the ZIP container reader: the input is the archive, read for the parts a
// Word and an OpenDocument file keep their text in. A small cap makes a bomb show quickly.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "documents/zip_entry.h"
#include "text/unicode_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenbrix;
  constexpr std::size_t kCap = 1u << 20;
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  for (const std::string_view name : {"word/document.xml", "content.xml"}) {
    const Result<std::string> entry = documents::read_zip_entry(archive, name, kCap);
    if (entry && (entry->size() > kCap || !text::is_valid_utf8(*entry))) {
      __builtin_trap();
    }
  }
  return 0;
}
