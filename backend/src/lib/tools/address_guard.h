#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// Which addresses a fetched page may come from: only public ones. The model picks the URL,
// so nothing it names may reach this computer, the local network or any reserved range.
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

inline constexpr std::string_view kPrivateAddressRefused =
    "local and private addresses can't be fetched";
inline constexpr std::string_view kUnresolvedHost = "could not resolve the host";

} // namespace quenbrix::tools
