/*
 * Decides whether a URL's host may be contacted and which address to use. guard_request first
 * judges the host as written, then, for names, resolves it and judges the addresses found. The
 * result carries one vetted address, and bound_to_target ties the HTTP client to it, so the
 * address that was checked is the one used. The policy for refusing an address is passed in;
 * is_non_public_ip has the matching shape. Addresses are held as bytes in network order, with IPv4
 * in the first four.
 */
#include "tools/address_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "text/case_mapping.h"

namespace quenbrix::tools {

namespace {

// The prefix must have zeros below its first bits, since the masked address is compared with it
// for equality.
struct V4Range {
  std::uint32_t prefix;
  int bits;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr V4Range kNonPublicV4[] = {
    {v4(0, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},   {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 24},  {v4(192, 0, 2, 0), 24},    {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15}, {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 4},   {v4(240, 0, 0, 0), 4},
};

bool is_non_public_v4(std::uint32_t address) {
  for (const auto& range : kNonPublicV4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.bits);
    if ((address & mask) == range.prefix) {
      return true;
    }
  }
  return false;
}

// Builds the same number layout as v4(), whatever the machine's byte order. Offset 12 reads an
// address embedded at the end of an IPv6 one.
std::uint32_t v4_at(const std::array<std::uint8_t, 16>& bytes, int offset) {
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

// Checks from up to, but not including, to.
bool all_zero(const std::array<std::uint8_t, 16>& bytes, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The host without the brackets of an IPv6 literal.
std::string_view bare_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// Families other than IPv4 and IPv6 give none, and resolve_host leaves them out.
std::optional<SocketAddress> socket_address(const addrinfo& entry, std::uint16_t port) {
  SocketAddress address;
  address.port = port;
  if (entry.ai_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry.ai_addr);
    std::memcpy(address.address.bytes.data(), &v4->sin_addr, 4);
    return address;
  }
  if (entry.ai_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry.ai_addr);
    address.address.v6 = true;
    std::memcpy(address.address.bytes.data(), &v6->sin6_addr, 16);
    return address;
  }
  return std::nullopt;
}

} // namespace

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  // The buffer fits the longest form of either family, and it starts zeroed, so a failed
  // conversion gives an empty string.
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise. It takes only the full
  // four-part decimal form for IPv4, so "127.1" is not parsed here.
  const std::string copy(text);
  IpAddress address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    return address;
  }
  address.v6 = true;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    return address;
  }
  return std::nullopt;
}

bool is_non_public_ip(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) {
    return is_non_public_v4(v4_at(b, 0));
  }
  // IPv4-mapped: the embedded address decides.
  if (all_zero(b, 0, 10) && b[10] == 0xff && b[11] == 0xff) {
    return is_non_public_v4(v4_at(b, 12));
  }
  // ::, ::1 and the IPv4-compatible form ::/96.
  if (all_zero(b, 0, 12)) {
    return true;
  }
  // NAT64 64:ff9b::/96.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && all_zero(b, 4, 12)) {
    return true;
  }
  // The mask ignores the lowest bit, so both fc and fd match.
  if ((b[0] & 0xfe) == 0xfc) { // fc00::/7
    return true;
  }
  // Only the top two bits of the second byte count, which covers fe80 to febf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) { // fe80::/10
    return true;
  }
  return b[0] == 0xff; // ff00::/8
}

bool is_blocked_host(std::string_view host, AddressPolicy is_blocked) {
  while (!host.empty() && host.front() == '[') {
    host.remove_prefix(1);
  }
  while (!host.empty() && host.back() == ']') {
    host.remove_suffix(1);
  }
  // Lower case makes "LOCALHOST" match the names below and lets upper-case hex digits pass the
  // numeric test. The suffixes include their dot, so "mylocal" is not taken for ".local".
  const std::string name = text::to_lower_full(host);
  if (name.empty() || name == "localhost" || ends_with(name, ".localhost") ||
      ends_with(name, ".local") || ends_with(name, ".internal")) {
    return true;
  }
  if (const auto address = parse_ip_address(name)) {
    return is_blocked(*address);
  }
  // The resolver would read these numeric forms as IPv4, so judge them as such now.
  if (name.find_first_not_of("0123456789abcdefx.") == std::string::npos) {
    in_addr legacy{};
    // inet_aton reads "127.1", "0x7f.1" and "2130706433" all as 127.0.0.1. It stores network
    // order, so the bytes can be copied straight into IpAddress.
    if (inet_aton(name.c_str(), &legacy) != 0) {
      IpAddress address;
      std::memcpy(address.bytes.data(), &legacy.s_addr, 4);
      return is_blocked(address);
    }
  }
  // Means only that the written host gives no reason to refuse; a name still has to be resolved
  // and its addresses checked.
  return false;
}

Result<SocketAddress> check_resolved_addresses(const std::vector<SocketAddress>& addresses,
                                               AddressPolicy is_blocked) {
  if (addresses.empty()) {
    return fail(std::string(kUnresolvedHost));
  }
  for (const auto& entry : addresses) {
    if (is_blocked(entry.address)) {
      return fail(std::string(kPrivateAddressRefused));
    }
  }
  return addresses.front();
}

Result<std::vector<SocketAddress>> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(bare_host(host));
  const std::string service = std::to_string(port);
  if (getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0) {
    return fail(std::string(kUnresolvedHost));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (auto address = socket_address(*entry, port)) {
      addresses.push_back(*address);
    }
  }
  // The addresses have been copied out by now, so the list can go. The result may be empty when no
  // entry had a usable family, which callers must handle.
  freeaddrinfo(found);
  return addresses;
}

Result<SocketAddress> GuardDecision::result() const {
  // A target means go ahead. Without one, the unresolved flag tells a failed lookup from a
  // refusal.
  if (target) {
    return *target;
  }
  return fail(std::string(unresolved ? kUnresolvedHost : kPrivateAddressRefused));
}

GuardDecision guard_request(const FetchUrl& url, AddressPolicy is_blocked,
                            const HostResolver& resolve) {
  if (is_blocked_host(url.host, is_blocked)) {
    // No target and no unresolved flag, which result() reports as a refused address.
    return {};
  }
  // A literal needs no lookup, and is_blocked_host has already put it to the policy.
  if (const auto literal = parse_ip_address(bare_host(url.host))) {
    return {SocketAddress{*literal, url.port}};
  }
  const auto addresses = resolve(url.host, url.port);
  // A failed lookup and an empty answer are reported alike.
  if (!addresses || addresses->empty()) {
    return {std::nullopt, /*unresolved=*/true};
  }
  const auto checked = check_resolved_addresses(*addresses, is_blocked);
  return {checked ? std::optional(*checked) : std::nullopt};
}

net::HttpClientOptions bound_to_target(net::HttpClientOptions options, const FetchUrl& url,
                                       const SocketAddress& target) {
  // Names and literal addresses alike: the connection goes to the vetted address, never to a
  // proxy that would pick one of its own.
  options.direct = true;
  // A name is pinned to the vetted address, so a second lookup cannot bring a different one. A
  // literal has nothing to look up and needs no override.
  if (!parse_ip_address(bare_host(url.host))) {
    options.address_overrides.push_back({url.host, target.port, target.address.text()});
  }
  return options;
}

} // namespace quenbrix::tools
