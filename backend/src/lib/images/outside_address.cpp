#include "images/outside_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <curl/curl.h>

namespace quenbrix::images {

namespace {

struct UrlParts {
  std::string scheme;
  std::string host; // brackets of an IPv6 literal removed
  std::uint16_t port = 0;
  bool literal = false;
};

std::optional<std::string> part_of(CURLU* url, CURLUPart what, unsigned int flags) {
  char* part = nullptr;
  if (curl_url_get(url, what, &part, flags) != CURLUE_OK || part == nullptr) {
    return std::nullopt;
  }
  std::string text(part);
  curl_free(part);
  return text;
}

std::optional<UrlParts> parse_url(const std::string& text) {
  CURLU* url = curl_url();
  if (url == nullptr) {
    return std::nullopt;
  }
  std::optional<UrlParts> parts;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    auto scheme = part_of(url, CURLUPART_SCHEME, 0);
    auto host = part_of(url, CURLUPART_HOST, 0);
    auto port = part_of(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme) {
      UrlParts result;
      result.scheme = *scheme;
      result.host = host.value_or("");
      if (result.host.size() > 2 && result.host.front() == '[' && result.host.back() == ']') {
        result.host = result.host.substr(1, result.host.size() - 2);
        // A zone id ("fe80::1%25eth0") belongs to a link-local address: never public.
        result.host = result.host.substr(0, result.host.find('%'));
      }
      if (port) {
        result.port = static_cast<std::uint16_t>(std::stoul(*port));
      }
      parts = std::move(result);
    }
  }
  curl_url_cleanup(url);
  return parts;
}

bool in_v4(std::uint32_t address, std::uint32_t network, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == (network & mask);
}

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
         std::uint32_t(d);
}

bool public_v4(std::uint32_t a) {
  struct Range {
    std::uint32_t network;
    int bits;
  };
  static constexpr std::array<Range, 15> blocked{{
      {v4(0, 0, 0, 0), 8},
      {v4(10, 0, 0, 0), 8},
      {v4(100, 64, 0, 0), 10},
      {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16},
      {v4(172, 16, 0, 0), 12},
      {v4(192, 0, 0, 0), 24},
      {v4(192, 0, 2, 0), 24},
      {v4(192, 88, 99, 0), 24},
      {v4(192, 168, 0, 0), 16},
      {v4(198, 18, 0, 0), 15},
      {v4(198, 51, 100, 0), 24},
      {v4(203, 0, 113, 0), 24},
      {v4(224, 0, 0, 0), 4},
      {v4(240, 0, 0, 0), 4},
  }};
  for (const Range& range : blocked) {
    if (in_v4(a, range.network, range.bits)) {
      return false;
    }
  }
  return true;
}

std::uint32_t v4_at(const unsigned char* bytes) {
  return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
         (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
}

bool public_v6(const unsigned char* b) {
  bool zero_first_80 = true;
  for (int i = 0; i < 10; ++i) {
    zero_first_80 = zero_first_80 && b[i] == 0;
  }
  // ::, ::1, IPv4-compatible (::a.b.c.d) and IPv4-mapped (::ffff:a.b.c.d) forms.
  if (zero_first_80) {
    if (b[10] == 0xff && b[11] == 0xff) {
      return public_v4(v4_at(b + 12));
    }
    return false;
  }
  // NAT64 (64:ff9b::/96) reaches the embedded IPv4 address.
  static constexpr unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(nat64, nat64 + 12, b)) {
    return public_v4(v4_at(b + 12));
  }
  if ((b[0] & 0xfe) == 0xfc) { // unique local fc00::/7
    return false;
  }
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) { // link-local fe80::/10
    return false;
  }
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) { // site-local fec0::/10
    return false;
  }
  if (b[0] == 0xff) { // multicast
    return false;
  }
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) { // documentation
    return false;
  }
  if (b[0] == 0x01 && b[1] == 0 && b[2] == 0 && b[3] == 0 && b[4] == 0 && b[5] == 0 && b[6] == 0 &&
      b[7] == 0) { // discard-only 100::/64
    return false;
  }
  return true;
}

bool is_loopback(std::string_view address) {
  unsigned char bytes[16];
  const std::string text(address);
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    return bytes[0] == 127;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    static constexpr unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(one, one + 16, bytes);
  }
  return false;
}

bool is_literal(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// Every address the host name resolves to, as literals.
Result<std::vector<std::string>> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (code != 0) {
    return fail("could not resolve " + host + ": " + gai_strerror(code));
  }
  std::vector<std::string> addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (entry->ai_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    addresses.emplace_back(text);
  }
  freeaddrinfo(found);
  if (addresses.empty()) {
    return fail("could not resolve " + host + ": no address");
  }
  return addresses;
}

bool allowed(const std::string& address, const AddressRules& rules) {
  return rules.allow_non_public || is_public_address(address) ||
         (rules.allow_loopback && is_loopback(address));
}

} // namespace

bool is_public_address(std::string_view address) {
  unsigned char bytes[16];
  const std::string text(address);
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    return public_v4(v4_at(bytes));
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    return public_v6(bytes);
  }
  return false;
}

Result<net::HttpClient> client_for_outside_address(const net::HttpClientOptions& options,
                                                   const std::string& url,
                                                   const AddressRules& rules) {
  const std::optional<UrlParts> parts = parse_url(url);
  if (!parts) {
    return fail("it is not a valid address");
  }
  if (parts->scheme != "https" && !(rules.allow_http && parts->scheme == "http")) {
    return fail(rules.allow_http ? "only http and https addresses are accepted"
                                 : "only https addresses are accepted");
  }
  if (parts->host.empty()) {
    return fail("it is not a valid address");
  }
  net::HttpClientOptions checked = options;
  // A redirect would lead to an address nobody checked.
  checked.follow_redirects = false;
  if (is_literal(parts->host)) {
    if (!allowed(parts->host, rules)) {
      return fail("it points to a private or local address");
    }
  } else {
    Result<std::vector<std::string>> addresses = resolve(parts->host);
    if (!addresses) {
      return addresses.failure();
    }
    for (const std::string& address : *addresses) {
      if (!allowed(address, rules)) {
        return fail("it points to a private or local address");
      }
    }
    checked.address_overrides = {{parts->host, parts->port, addresses->front()}};
  }
  Result<net::HttpClient> client = net::HttpClient::create(std::move(checked));
  if (!client) {
    return client.failure();
  }
  return client;
}

std::optional<std::string> resolve_reference(const std::string& base,
                                             const std::string& reference) {
  CURLU* url = curl_url();
  if (url == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> joined;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    joined = part_of(url, CURLUPART_URL, 0);
  }
  curl_url_cleanup(url);
  return joined;
}

bool names_non_public_host(const std::string& url) {
  const std::optional<UrlParts> parts = parse_url(url);
  if (!parts || parts->host.empty()) {
    return false;
  }
  if (is_literal(parts->host)) {
    return !is_public_address(parts->host);
  }
  Result<std::vector<std::string>> addresses = resolve(parts->host);
  if (!addresses) {
    return false;
  }
  for (const std::string& address : *addresses) {
    if (!is_public_address(address)) {
      return true;
    }
  }
  return false;
}

} // namespace quenbrix::images
