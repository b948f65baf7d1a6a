#include "glm/chat_endpoint.h"

#include <cstdlib>

#include "text/unicode_text.h"

namespace quenbrix::glm {

std::string chat_endpoint() {
  // getenv is read fresh each time so a changed variable takes effect with the next request.
  const char* value = std::getenv("PENNORK_ENDPOINT");
  if (value != nullptr && text::is_valid_utf8(value)) {
    return value;
  }
  return std::string(kScalewayApiBase);
}

} // namespace quenbrix::glm
