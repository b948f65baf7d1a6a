// Fuzz target for the Deflate64 decoder: the input is a raw compressed stream. A stream
// that decodes must decode the same under a cap of exactly its size and fail under one less.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "documents/deflate64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenbrix;
  constexpr std::size_t kCap = 1u << 20;
  const std::string_view compressed(reinterpret_cast<const char*>(data), size);
  const Result<std::string> whole = documents::inflate64(compressed, kCap);
  if (!whole) {
    return 0;
  }
  if (whole->size() > kCap) {
    __builtin_trap();
  }
  const Result<std::string> exact = documents::inflate64(compressed, whole->size());
  if (!exact || *exact != *whole) {
    __builtin_trap();
  }
  if (!whole->empty() && documents::inflate64(compressed, whole->size() - 1)) {
    __builtin_trap();
  }
  return 0;
}
