/*
 * Replaces every occurrence of each given secret with a fixed marker, in one left-to-right pass
 * per secret, each pass working on the text the previous one left.
 */
#include "net/secret_redaction.h"

#include <algorithm>
#include <vector>

namespace quenbrix::net {

std::string redact_secrets(std::string text, std::initializer_list<std::string_view> secrets) {
  // The longest first, so that a secret holding another one is replaced whole.
  std::vector<std::string_view> ordered;
  for (const std::string_view secret : secrets) {
    // An empty secret would match at every position without moving `from` forward, so the search
    // below would never end.
    if (!secret.empty()) {
      ordered.push_back(secret);
    }
  }
  std::sort(ordered.begin(), ordered.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (const std::string_view secret : ordered) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, from)) {
      out.append(text, from, at - from);
      out += kRedacted;
      from = at + secret.size();
    }
    if (from > 0) {
      out.append(text, from, std::string::npos);
      text = std::move(out);
    }
  }
  return text;
}

} // namespace quenbrix::net
