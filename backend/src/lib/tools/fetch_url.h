#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

// URLs as the page fetch reads them: absolute, with the host in the one form that is
// checked and then connected to (lower case, IDNA names in ASCII, numeric IPv4 notations in
// dotted decimal, IPv6 in brackets).
namespace quenbrix::tools {

struct FetchUrl {
  // The whole URL as it is requested.
  std::string text;
  // Lower case.
  std::string scheme;
  // Empty when the URL has none.
  std::string host;
  // The explicit port, else 80 for http and 443 for https; 0 for other schemes without one.
  std::uint16_t port = 0;

  bool is_http() const { return scheme == "http" || scheme == "https"; }
};

// An absolute URL ("scheme:..."); "invalid URL" otherwise. URLs of other schemes than http(s)
// are returned with what could be read of them, for the caller to refuse.
Result<FetchUrl> parse_absolute_url(std::string_view text);

// A redirect's target resolved against the URL that answered; "invalid redirect target"
// when it cannot be.
Result<FetchUrl> resolve_url_reference(const FetchUrl& base, std::string_view reference);

} // namespace quenbrix::tools
