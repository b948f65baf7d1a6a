#include "storage/safe_id.h"

namespace quenbrix {

std::string filter_id_chars(std::string_view id) {
  std::string out;
  // Bytes of multi-byte characters are all >= 0x80, so a byte walk keeps exactly the
  // ASCII characters a character walk would.
  for (const char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out += c;
    }
  }
  return out;
}

Result<std::string> safe_id(std::string_view id) {
  std::string filtered = filter_id_chars(id);
  if (filtered.empty()) {
    return fail("invalid id");
  }
  return filtered;
}

} // namespace quenbrix
