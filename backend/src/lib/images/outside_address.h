#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/http_client.h"

// Addresses that an image service's answer hands over (where to poll, where to download the
// picture) come from outside the program. Before anything is sent there, the address is
// checked and its host name resolved once; the request then goes to the checked address
// only, so a name that resolves differently on a second look-up cannot slip past.
namespace quenbrix::images {

struct AddressRules {
  // Plain http besides https.
  bool allow_http = false;
  // 127.0.0.0/8 and ::1.
  bool allow_loopback = false;
  // Every address, private and local ones included.
  bool allow_non_public = false;
};

// Whether the address (an IPv4 or IPv6 literal, without brackets) is on the public
// Internet: not loopback, private, link-local, shared, multicast, reserved or documentation.
bool is_public_address(std::string_view address);

// A client with `options` that sends requests for `url` only to a checked address of its
// host. Fails with a short reason ("only https addresses are accepted", "it points to a
// private or local address", "could not resolve example.com: ...").
Result<net::HttpClient> client_for_outside_address(const net::HttpClientOptions& options,
                                                   const std::string& url,
                                                   const AddressRules& rules);

// `reference` (a redirect's Location) resolved against `base`; none when it cannot be.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& reference);

// Whether the host of `url` is (or resolves to) a non-public address; false when the URL
// cannot be read or its host cannot be resolved.
bool names_non_public_host(const std::string& url);

} // namespace quenbrix::images
