/*
 * Checks which image addresses may be fetched, by running each URL through outside_url and then
 * client_for_outside_url. Host names resolve from a table instead of DNS. Three rule sets, two of
 * them copies loosened by one more flag, show what each flag opens up. The last loop checks
 * names_non_public_host, which tells whether an endpoint's host has a non-public address.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "images/outside_address.h"
#include "tools/address_guard.h"

namespace quenbrix::images {
namespace {

// Names resolve from a table here; the rest is the program's guard.
tools::HostResolver table_resolver() {
  return
      [](const std::string& host, std::uint16_t port) -> Result<std::vector<tools::SocketAddress>> {
        // mixed.example has one public and one private address, to show that a single private
        // answer is enough for a refusal.
        static const std::map<std::string, std::vector<std::string>> names = {
            {"images.example", {"93.184.216.34"}},
            {"lan.example", {"192.168.1.20"}},
            {"mixed.example", {"8.8.8.8", "10.0.0.1"}},
        };
        const auto found = names.find(host);
        if (found == names.end()) {
          return fail("no such host");
        }
        std::vector<tools::SocketAddress> addresses;
        for (const std::string& text : found->second) {
          // The parse result is dereferenced unchecked, so every text in the table must be a valid
          // IP address.
          addresses.push_back({*tools::parse_ip_address(text), port});
        }
        return addresses;
      };
}

// "ok", or the failure with whether the guard refused the address or could not look it up.
std::string decision(const std::string& url, const AddressRules& rules) {
  // Both steps report with the same "refused: " prefix, so an expected text does not tell which of
  // them turned the address down.
  const Result<tools::FetchUrl> checked = outside_url(url, rules);
  if (!checked) {
    return "refused: " + checked.error();
  }
  const OutsideClient client = client_for_outside_url({}, *checked, rules);
  if (client.client) {
    return "ok";
  }
  // A host that does not resolve, such as gone.example, is a failure and not a refusal; the
  // refused flag keeps the two apart.
  return (client.refused ? "refused: " : "failed: ") + client.failure;
}

TEST(OutsideAddress, ImageAddressesGoThroughTheGuardOfThePageFetch) {
  AddressRules from_bfl;
  // The resolver has to be set before the copies below are made, since they take it over from
  // here. The flags add up: from_private_endpoint also accepts http.
  from_bfl.resolve = table_resolver();
  AddressRules from_public_endpoint = from_bfl;
  from_public_endpoint.allow_http = true;
  AddressRules from_private_endpoint = from_public_endpoint;
  from_private_endpoint.allow_non_public = true;
  const std::string refused = "refused: local and private addresses can't be fetched";
  const struct {
    // A reference, so the rule sets must outlive the table; they are locals declared above it.
    const AddressRules& rules;
    std::string url;
    std::string expected;
  } cases[] = {
      {from_bfl, "https://8.8.8.8/poll", "ok"},
      {from_bfl, "https://images.example/poll", "ok"},
      {from_bfl, "https://[2a00:1450::1]/poll", "ok"},
      {from_bfl, "http://images.example/poll", "refused: only https addresses are accepted"},
      {from_bfl, "ftp://images.example/poll", "refused: only https addresses are accepted"},
      {from_bfl, "poll?id=1", "refused: invalid URL"},
      {from_bfl, "https://lan.example/poll", refused},
      {from_bfl, "https://mixed.example/poll", refused},
      {from_bfl, "https://gone.example/poll", "failed: could not resolve the host"},
      {from_bfl, "https://127.0.0.1/poll", refused},
      {from_bfl, "https://[::ffff:192.168.1.1]/poll", refused},
      {from_bfl, "https://2130706433/poll", refused},
      {from_bfl, "https://localhost/poll", refused},
      {from_bfl, "https://printer.local/poll", refused},
      {from_bfl, "https://metadata.google.internal/poll", refused},
      // The page fetch's table: the whole NAT64 prefix is refused, documentation addresses
      // of IPv6 are not.
      {from_bfl, "https://[64:ff9b::808:808]/poll", refused},
      {from_bfl, "https://[2001:db8::1]/poll", "ok"},
      {from_public_endpoint, "http://8.8.4.4/i.png", "ok"},
      {from_public_endpoint, "http://192.168.1.10/i.png", refused},
      {from_public_endpoint, "ftp://8.8.4.4/i.png",
       "refused: only http and https addresses are accepted"},
      {from_private_endpoint, "http://192.168.1.10/i.png", "ok"},
      {from_private_endpoint, "http://localhost:7860/i.png", "ok"},
      {from_private_endpoint, "http://lan.example/i.png", "ok"},
      {from_private_endpoint, "ftp://192.168.1.10/i.png",
       "refused: only http and https addresses are accepted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decision(c.url, c.rules), c.expected) << c.url;
  }

  // The https-only rule of from_bfl plays no part here, as the http endpoints still give true. One
  // private address among several counts, while an unresolvable host or text that is no URL gives
  // false rather than an error.
  for (const auto& [endpoint, on_own_network] : std::vector<std::pair<std::string, bool>>{
           {"http://localhost:7860/v1/images", true},
           {"http://192.168.1.10/v1/images", true},
           {"https://lan.example/v1/images", true},
           {"https://mixed.example/v1/images", true},
           {"https://images.example/v1/images", false},
           {"https://8.8.8.8/v1/images", false},
           {"https://gone.example/v1/images", false},
           {"not an address", false},
       }) {
    EXPECT_EQ(names_non_public_host(endpoint, from_bfl), on_own_network) << endpoint;
  }
}

} // namespace
} // namespace quenbrix::images
