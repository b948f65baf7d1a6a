#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenbrix::text {

// The HTML with start tags removed wherever elements would nest deeper than `max_depth`
// (their content stays). The HTML parser slows down with the square of the nesting depth
// and can exhaust its stack on pages of nothing but open tags; real pages stay far below
// the limit. The depth is counted from the tags as written, ignoring void elements and the
// elements that close themselves (p, li, td...).
std::string limit_html_nesting(std::string_view html, std::size_t max_depth);

} // namespace quenbrix::text
