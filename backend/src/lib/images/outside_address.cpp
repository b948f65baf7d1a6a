/*
 * Vets URLs that come out of a service's answer and builds the HTTP client that requests them. The
 * vetting looks at scheme and host without any look-up; building the client runs the guard, which
 * may resolve the name, and ties the connection to the target it approved. AddressRules steer both
 * steps.
 */
#include "images/outside_address.h"

namespace quenbrix::images {

using tools::FetchUrl;

Result<FetchUrl> outside_url(std::string_view text, const AddressRules& rules) {
  Result<FetchUrl> url = tools::parse_absolute_url(text);
  if (!url) {
    return url.failure();
  }
  return accept_outside_url(std::move(url).value(), rules);
}

Result<FetchUrl> accept_outside_url(FetchUrl url, const AddressRules& rules) {
  if (url.scheme != "https" && !(rules.allow_http && url.scheme == "http")) {
    return fail(rules.allow_http ? "only http and https addresses are accepted"
                                 : "only https addresses are accepted");
  }
  if (url.host.empty()) {
    return fail("invalid URL");
  }
  if (!rules.allow_non_public && tools::is_blocked_host(url.host, rules.is_blocked)) {
    return fail(std::string(tools::kPrivateAddressRefused));
  }
  return url;
}

OutsideClient client_for_outside_url(const net::HttpClientOptions& options, const FetchUrl& url,
                                     const AddressRules& rules) {
  net::HttpClientOptions checked = options;
  // A redirect would lead to an address nobody checked.
  checked.follow_redirects = false;
  if (!rules.allow_non_public) {
    const tools::GuardDecision decision =
        tools::guard_request(url, rules.is_blocked, rules.resolve);
    // `refused` is true only when the guard turned the address down; a name that did not resolve,
    // or a client that could not be created, leaves it false.
    if (!decision.target) {
      return {std::nullopt, decision.result().error(), !decision.unresolved};
    }
    checked = tools::bound_to_target(std::move(checked), url, *decision.target);
  }
  Result<net::HttpClient> client = net::HttpClient::create(std::move(checked));
  if (!client) {
    return {std::nullopt, client.error(), false};
  }
  return {std::move(client).value(), {}, false};
}

bool names_non_public_host(const std::string& endpoint, const AddressRules& rules) {
  const Result<FetchUrl> url = tools::parse_absolute_url(endpoint);
  if (!url || url->host.empty()) {
    return false;
  }
  // allow_non_public plays no part here: the guard is asked even when the rules would admit every
  // address.
  const tools::GuardDecision decision = tools::guard_request(*url, rules.is_blocked, rules.resolve);
  return !decision.target && !decision.unresolved;
}

} // namespace quenbrix::images
