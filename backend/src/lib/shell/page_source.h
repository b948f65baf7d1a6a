#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

// Where the window's page comes from: the embedded assets under the app's own origin, or,
// in a development build, the development server on this computer (`npm run dev` in ui/),
// whose responses carry none of our policy, so the web view applies it itself.
namespace quenbrix {

struct PageSource {
  // The only origin whose top-level page may reach the bridge and stay in the window.
  std::string origin;
  // What the window loads first, and again whenever it leaves the page.
  std::string start_url;
  // The policy the web view applies to every page; empty when the asset scheme sends the
  // manifest's with each response.
  std::string view_policy;
};

inline constexpr std::string_view kDefaultDevelopmentServer = "http://localhost:1420";

PageSource embedded_page_source(std::string_view app_origin, std::string_view start_url);

// The development server must be plain http on this computer's loopback name with a port,
// and nothing after the root ("http://localhost:1420", "http://127.0.0.1:5173/").
Result<PageSource> development_page_source(std::string_view server_url);

} // namespace quenbrix
