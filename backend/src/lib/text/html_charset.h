#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenbrix::text {

// The charset a page declares for itself in a <meta> tag within its first 1024 bytes
// (<meta charset=...> or the http-equiv Content-Type form), as browsers look for it before
// parsing; none when it declares none. A UTF-16 declaration names UTF-8, since bytes that
// could be read this far as ASCII are not UTF-16.
std::optional<std::string> sniff_html_charset(std::string_view bytes);

} // namespace quenbrix::text
