/*
 * Builds the origin, start address and view policy of the window's page. The embedded variant
 * copies its arguments and leaves the policy empty. The development variant splits the address
 * into host and port, refuses it unless both pass, and derives all three values from the same
 * checked text.
 */
#include "shell/page_source.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "shell/app_manifest.h"

namespace quenbrix {

namespace {

constexpr std::array<std::string_view, 3> kLoopbackHosts{"localhost", "127.0.0.1", "[::1]"};

// Written as the web view writes it in the page's origin, or the bridge would never answer.
bool is_port(std::string_view text) {
  // Length and digits are settled before `std::stoi` runs, so it can neither throw nor overflow.
  // "01420" fails on its leading zero, "70000" on the range.
  return !text.empty() && text.size() <= 5 && text.front() != '0' &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) &&
         std::stoi(std::string(text)) > 0 && std::stoi(std::string(text)) <= 65535;
}

} // namespace

PageSource embedded_page_source(std::string_view app_origin, std::string_view start_url) {
  return {std::string(app_origin), std::string(start_url), ""};
}

Result<PageSource> development_page_source(std::string_view server_url) {
  const Failure refused = fail("the development server `" + std::string(server_url) +
                               "` is not http://localhost:PORT, http://127.0.0.1:PORT or "
                               "http://[::1]:PORT");
  constexpr std::string_view scheme = "http://";
  if (!server_url.starts_with(scheme)) {
    return refused;
  }
  std::string_view authority = server_url.substr(scheme.size());
  // Only one slash goes: "localhost:1420/app" keeps "1420/app" as its port text, which `is_port`
  // refuses.
  if (authority.ends_with('/')) {
    authority.remove_suffix(1);
  }
  // The last colon, since an IPv6 host has its own: "[::1]:5173" gives "[::1]" and "5173".
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    return refused;
  }
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  if (std::find(kLoopbackHosts.begin(), kLoopbackHosts.end(), host) == kLoopbackHosts.end() ||
      !is_port(port)) {
    return refused;
  }
  const std::string origin = "http://" + std::string(authority);
  return PageSource{origin, origin + "/", development_content_security_policy(origin)};
}

} // namespace quenbrix
