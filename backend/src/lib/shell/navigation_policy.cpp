/*
 * Compares addresses as exact text to decide what may load.
 */
#include "shell/navigation_policy.h"

namespace quenbrix {

bool is_app_document(std::string_view uri, std::string_view app_origin) {
  if (uri.substr(0, app_origin.size()) != app_origin) {
    return false;
  }
  // An origin that merely begins with the app's leaves extra text here, so it is refused.
  std::string_view path = uri.substr(app_origin.size());
  path = path.substr(0, path.find('#'));
  return path == "/" || path == "/index.html";
}

bool may_navigate_to(std::string_view uri, std::string_view app_origin) {
  return uri == kInlineFrameDocument || is_app_document(uri, app_origin);
}

} // namespace quenbrix
