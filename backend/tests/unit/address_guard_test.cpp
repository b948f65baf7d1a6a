/*
 * Pins the rules that keep fetches away from local and private addresses, at each step a URL
 * passes: parsing, the host as written, the addresses it resolves to, and the target of a
 * redirect. The tables pair an input with its expected answer and print the input on a mismatch.
 */
#include <gtest/gtest.h>

#include "tools/address_guard.h"
#include "tools/fetch_url.h"

namespace quenbrix::tools {
namespace {

// A literal that does not parse fails the test but lets it go on with a default address, since a
// fatal assertion cannot be used in a function that returns a value.
IpAddress ip(const char* text) {
  auto address = parse_ip_address(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(IpAddress{});
}

TEST(IsNonPublicIp, ReservedRangesAreNonPublicAndTheirNeighboursPublic) {
  const struct {
    const char* address;
    bool non_public;
  } cases[] = {
      {"0.0.0.0", true},
      {"0.255.1.1", true},
      {"10.1.2.3", true},
      {"11.0.0.1", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"169.254.169.254", true},
      {"169.253.1.1", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.0.0.8", true},
      {"192.0.2.1", true},
      {"192.0.3.1", false},
      {"192.168.1.1", true},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.1", false},
      {"198.51.100.7", true},
      {"203.0.113.9", true},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"1.1.1.1", false},
      {"::", true},
      {"::1", true},
      {"::0.0.1.1", true},
      {"::8.8.8.8", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::8.8.8.8", true},
      {"64:ff9b:1::1", false},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::1", true},
      {"2001:4860:4860::8888", false},
      {"2a00:1450::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_non_public_ip(ip(c.address)), c.non_public) << c.address;
  }
}

TEST(IsBlockedHost, LocalNamesAndNonPublicLiteralsInAnyNotationAreBlocked) {
  const struct {
    const char* host;
    bool blocked;
  } cases[] = {
      {"", true},
      {"localhost", true},
      {"LocalHost", true},
      {"app.localhost", true},
      {"printer.local", true},
      {"PRINTER.LOCAL", true},
      {"metadata.google.internal", true},
      {"127.0.0.1", true},
      {"10.1.2.3", true},
      {"169.254.169.254", true},
      {"[::1]", true},
      {"[fd00::1]", true},
      {"[fe80::1]", true},
      {"[::ffff:192.168.1.1]", true},
      {"[::ffff:8.8.8.8]", false},
      {"8.8.8.8", false},
      {"example.com", false},
      {"localhost.example.com", false},
      {"local", false},
      // Numeric forms that the system resolver reads as IPv4.
      {"2130706433", true},
      {"0x7f.1", true},
      {"0177.0.0.1", true},
      {"127.1", true},
      {"0x08080808", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_blocked_host(c.host), c.blocked) << c.host;
  }
}

TEST(CheckResolvedAddresses, AnyNonPublicAddressRefusesTheNameAndTheFirstIsTheTarget) {
  EXPECT_EQ(check_resolved_addresses({}).error(), "could not resolve the host");
  // One private address refuses the whole name, even behind a public one.
  EXPECT_EQ(check_resolved_addresses({{ip("8.8.8.8"), 80}, {ip("10.0.0.1"), 80}}).error(),
            "local and private addresses can't be fetched");
  EXPECT_EQ(check_resolved_addresses({{ip("127.0.0.1"), 443}}).error(),
            "local and private addresses can't be fetched");
  const auto target = check_resolved_addresses({{ip("2a00:1450::1"), 443}, {ip("8.8.4.4"), 443}});
  ASSERT_TRUE(target);
  EXPECT_EQ(target->address.text(), "2a00:1450::1");
  EXPECT_EQ(target->port, 443);
}

TEST(ParseAbsoluteUrl, HostsComeInTheOneFormThatIsCheckedAndConnectedTo) {
  // Percent escapes are decoded before the host is read as a number, so %31%32%37 becomes 127. The
  // port follows the scheme unless the URL gives one. The literal with the UTF-8 bytes is split
  // because the c after \xBC would otherwise be read as another hex digit.
  const struct {
    const char* url;
    const char* host;
    int port;
  } cases[] = {
      {"http://2130706433/", "127.0.0.1", 80},
      {"http://0x7f.1/", "127.0.0.1", 80},
      {"https://0177.0.0.1:8443/x", "127.0.0.1", 8443},
      {"http://%31%32%37.0.0.1/", "127.0.0.1", 80},
      {"HTTPS://Example.COM/Path", "example.com", 443},
      {"http://b\xC3\xBC"
       "cher.de/",
       "xn--bcher-kva.de", 80},
      {"http://[::FFFF:127.0.0.1]/", "[::ffff:127.0.0.1]", 80},
      {"  http://example.com/a\tb  ", "example.com", 80},
  };
  for (const auto& c : cases) {
    const auto url = parse_absolute_url(c.url);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    // The rewritten URL must carry the same host that was checked, not the spelling it came in.
    EXPECT_TRUE(url->text.find(c.host) != std::string::npos) << url->text;
  }
  // In order: no scheme, nothing at all, no scheme before the slashes, a space in the host, and a
  // port above 65535.
  for (const char* bad :
       {"example.com", "", "//example.com/", "http://exa mple.com/", "http://example.com:99999/"}) {
    EXPECT_EQ(parse_absolute_url(bad).error(), "invalid URL") << bad;
  }
  // Parsing accepts other schemes; telling them apart is left to is_http().
  const auto mail = parse_absolute_url("mailto:someone@example.com");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->is_http());
  EXPECT_EQ(mail->scheme, "mailto");
}

TEST(ResolveUrlReference, RelativeAndAbsoluteTargetsResolveAgainstTheAnsweringUrl) {
  const auto base = parse_absolute_url("https://example.com/a/b?q=1");
  ASSERT_TRUE(base);
  // The last segment b is replaced and the base's query dropped.
  EXPECT_EQ(resolve_url_reference(*base, "c")->text, "https://example.com/a/c");
  EXPECT_EQ(resolve_url_reference(*base, "/root")->text, "https://example.com/root");
  EXPECT_EQ(resolve_url_reference(*base, "//other.org/x")->text, "https://other.org/x");
  // A redirect target gets the same host normalisation as a URL parsed directly, so a numeric
  // spelling comes out as the address it means.
  EXPECT_EQ(resolve_url_reference(*base, "http://0x7f.1/")->host, "127.0.0.1");
  EXPECT_EQ(resolve_url_reference(*base, "ftp://files.example.com/")->scheme, "ftp");
  // The unclosed bracket makes the target unparsable, and the error text differs from that of a
  // bad first URL.
  EXPECT_EQ(resolve_url_reference(*base, "http://[::1/").error(), "invalid redirect target");
}

} // namespace
} // namespace quenbrix::tools
