#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/http_client.h"
#include "tools/fetch_url.h"

// Which addresses a request whose URL came from outside may go to: only public ones. The
// model picks the pages it fetches and image services name where to poll and download, so
// nothing they name may reach this computer, the local network or any reserved range.
namespace quenbrix::tools {

struct IpAddress {
  bool v6 = false;
  // IPv4 in the first 4 bytes, network order.
  std::array<std::uint8_t, 16> bytes{};

  // "127.0.0.1", "::1".
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress address;
  std::uint16_t port = 0;
};

// An IPv4 or IPv6 literal in its standard notation (no brackets, no zone).
std::optional<IpAddress> parse_ip_address(std::string_view text);

bool is_non_public_ip(const IpAddress& address);

// Decides whether an address may be connected to; `is_non_public_ip` in the program.
using AddressPolicy = bool (*)(const IpAddress&);

// True for a host that may not be fetched whatever it resolves to: localhost and the local
// suffixes, and literal addresses that are not public (IPv4 in any of the old numeric
// notations too: "2130706433", "0x7f.1", "0177.0.0.1").
bool is_blocked_host(std::string_view host, AddressPolicy is_blocked = &is_non_public_ip);

// The first address, when none of them is refused by `is_blocked`.
Result<SocketAddress> check_resolved_addresses(const std::vector<SocketAddress>& addresses,
                                               AddressPolicy is_blocked = &is_non_public_ip);

// Every address `host` resolves to with `port`, in the resolver's order, or a failure.
using HostResolver =
    std::function<Result<std::vector<SocketAddress>>(const std::string& host, std::uint16_t port)>;

// The system's name resolution.
Result<std::vector<SocketAddress>> resolve_host(const std::string& host, std::uint16_t port);

// The guard's word on one request: the address to connect to, or why there is none. A
// refusal stands; a name that did not resolve may resolve on a later try.
struct GuardDecision {
  std::optional<SocketAddress> target;
  bool unresolved = false;

  // The target, or kUnresolvedHost or kPrivateAddressRefused.
  Result<SocketAddress> result() const;
};

// Where a request for `url` (with a host) may connect: the host itself when it is a literal
// address, else the first address its name resolves to. The host must pass
// `is_blocked_host` and every resolved address `check_resolved_addresses`.
GuardDecision guard_request(const FetchUrl& url, AddressPolicy is_blocked,
                            const HostResolver& resolve);

// `options` that connect requests for `url` to `target` only, straight and not through any
// proxy, so that the name is not looked up a second time, when a second answer could name
// another address.
net::HttpClientOptions bound_to_target(net::HttpClientOptions options, const FetchUrl& url,
                                       const SocketAddress& target);

inline constexpr std::string_view kPrivateAddressRefused =
    "local and private addresses can't be fetched";
inline constexpr std::string_view kUnresolvedHost = "could not resolve the host";

} // namespace quenbrix::tools
