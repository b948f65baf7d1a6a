#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

// HTML as plain text for the model, laid out for a fixed-width line: paragraphs and blocks
// apart by a blank line, "#" headings, "* " and "1. " list items, "> " quotes, tables in
// columns with " | " between cells, preformatted text as it is, and links as "[text][n]"
// with their targets listed at the end as "[n]: url". Scripts, styles and hidden parts are
// left out. Lines are wrapped at `width` columns (East Asian wide characters take two); a
// word wider than a line stays whole, unless it is in a table cell or is wide text that
// has no spaces.
namespace quenbrix::text {

struct HtmlTextOptions {
  std::size_t width = 100;
  // The absolute target of a link's href, or none for links that lead nowhere useful (those
  // keep only their text). Without it, no link targets are listed.
  std::function<std::optional<std::string>(std::string_view href)> link_target;
};

// `html` is UTF-8 (invalid bytes are read as U+FFFD).
Result<std::string> render_html_text(std::string_view html, const HtmlTextOptions& options);

// Columns the text takes on a fixed-width line.
std::size_t display_width(std::string_view text);

} // namespace quenbrix::text
