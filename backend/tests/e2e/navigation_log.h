#pragma once

// The test programs print each navigation decision of the window to stderr (the session's
// program.log), so a test can wait until an address was refused before it checks that the
// window stayed where it was.
#include <cstdio>
#include <string>

namespace quenbrix::e2e {

inline constexpr const char* kNavigationRefused = "e2e: navigation refused: ";
inline constexpr const char* kNavigationAllowed = "e2e: navigation allowed: ";

inline void print_navigation_decision(const std::string& uri, bool allowed) {
  std::fprintf(stderr, "%s%s\n", allowed ? kNavigationAllowed : kNavigationRefused, uri.c_str());
  std::fflush(stderr);
}

} // namespace quenbrix::e2e
