#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/http_client.h"
#include "tools/address_guard.h"
#include "tools/fetch_url.h"

// Addresses that an image service's answer hands over (where to poll, where to download the
// picture) come from outside the program. They pass the address guard of the page fetch;
// what differs here is which schemes are accepted, and that the answers of an endpoint on
// the user's own network may point into that network.
namespace quenbrix::images {

struct AddressRules {
  // Plain http besides https.
  bool allow_http = false;
  // Every address, local names and private networks included.
  bool allow_non_public = false;
  // The addresses refused otherwise, and the name look-up; tests let their loopback server
  // through and name hosts of their own.
  tools::AddressPolicy is_blocked = &tools::is_non_public_ip;
  tools::HostResolver resolve = &tools::resolve_host;
};

// `text` as an address an answer may send us to: an absolute URL of an accepted scheme whose
// host is not refused before any look-up. Fails with a short reason ("only https addresses
// are accepted", "invalid URL", "local and private addresses can't be fetched").
Result<tools::FetchUrl> outside_url(std::string_view text, const AddressRules& rules);
// The same checks on a URL already read (a redirect's target).
Result<tools::FetchUrl> accept_outside_url(tools::FetchUrl url, const AddressRules& rules);

// A client for one request to `url` (from `outside_url`), bound to the address the guard
// approved for it, or why there is none.
struct OutsideClient {
  std::optional<net::HttpClient> client;
  // Without a client: the guard's refusal, or a host that did not resolve (which a later
  // look-up may still find).
  std::string failure;
  bool refused = false;
};

OutsideClient client_for_outside_url(const net::HttpClientOptions& options,
                                     const tools::FetchUrl& url, const AddressRules& rules);

// Whether the endpoint's host is, or resolves to, an address the rules refuse: then the
// endpoint is on the user's own network, and so may be what it answers. False when the
// endpoint cannot be read or resolved.
bool names_non_public_host(const std::string& endpoint, const AddressRules& rules);

} // namespace quenbrix::images
