// Fuzz target for the page-to-text renderer: nesting limiter, HTML parser and layout. The
// first input byte chooses the line width.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/html_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenbrix;
  if (size == 0) {
    return 0;
  }
  text::HtmlTextOptions options;
  options.width = data[0] % 128;
  options.link_target = [](std::string_view href) -> std::optional<std::string> {
    if (href.size() % 2 == 0) {
      return std::nullopt;
    }
    return "https://example.com/" + std::string(href);
  };
  const std::string_view html(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)text::render_html_text(html, options);
  return 0;
}
