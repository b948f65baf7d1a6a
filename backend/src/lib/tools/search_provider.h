#pragma once

#include <string>
#include <variant>

// The web-search provider of one chat turn, resolved from the settings and the stored keys.
// Every text is trimmed; keys and the address are never empty, the SearXNG token may be.
namespace quenbrix::tools {

struct Linkup {
  std::string key;
};

// Qwant Staan.
struct Staan {
  std::string key;
};

struct SearXNG {
  // The server's address as the user typed it.
  std::string address;
  std::string token;
};

using SearchProvider = std::variant<Linkup, Staan, SearXNG>;

} // namespace quenbrix::tools
