#pragma once

#include <string_view>

namespace quenbrix {

// The document of a frame given inline (an artifact preview), which only a frame can load.
inline constexpr std::string_view kInlineFrameDocument = "about:srcdoc";

// Whether `uri` is the app's own page at `app_origin`: its root or its index document,
// possibly with a fragment. Any other path, a query, or another origin is not.
bool is_app_document(std::string_view uri, std::string_view app_origin);

// Whether the web view may go to `uri`: the app's own page, or a frame's inline document.
// Everything else (other paths of the app, about:blank, blob:, data:, other schemes) stays
// refused, so nothing can replace the page or put a document of its own in its place.
bool may_navigate_to(std::string_view uri, std::string_view app_origin);

} // namespace quenbrix
