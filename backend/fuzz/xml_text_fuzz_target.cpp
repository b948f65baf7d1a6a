// Fuzz target for the XML text walker, with the line ends of both document kinds. The text
// it gathers is never longer than the part and is UTF-8 whenever the part is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "documents/xml_text.h"
#include "text/unicode_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenbrix;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const bool valid_input = text::is_valid_utf8(xml);
  const std::vector<std::vector<std::string_view>> line_ends = {{"w:p"}, {"text:p", "text:h"}};
  for (const std::vector<std::string_view>& ends : line_ends) {
    const std::string collected = documents::collect_xml_text(xml, ends);
    if (collected.size() > xml.size() || (valid_input && !text::is_valid_utf8(collected))) {
      __builtin_trap();
    }
  }
  return 0;
}
