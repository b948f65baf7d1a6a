#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/http_client.h"
#include "tools/search_provider.h"
#include "json/decoder.h"

// The three search services: how each is asked, and how its answer becomes the numbered
// result blocks the model reads.
namespace quenbrix::tools {

inline constexpr std::size_t kMaxSearchResults = 6;
inline constexpr std::size_t kMaxLinkupContentChars = 2000;
inline constexpr std::size_t kMaxStaanQueryChars = 400;
// A search answer is read whole; a server that sends more than this is not a search service.
inline constexpr std::size_t kMaxSearchAnswerBytes = std::size_t{8} << 20;

inline constexpr std::string_view kNoResultsText =
    "No results for this query. The search service is working \u2014 this query just matched "
    "nothing. Try broadening or rephrasing it (fewer or more general keywords, or a different "
    "angle). Only if several different queries all come back empty should you tell the user "
    "searches aren't returning anything.";
inline constexpr std::string_view kSearxngNoResultsText =
    "No results found. If broadening the query still returns nothing, the search provider may "
    "be rate-limited (common with a self-hosted SearXNG) \u2014 stop retrying, and tell the "
    "user searches are coming back empty and to check Settings \u2192 Web search \u2192 Save & "
    "test.";

// Where the fixed services live; tests point these at a local server.
struct SearchEndpoints {
  std::string staan_base;  // scheme and host, no trailing "/"
  std::string linkup_base; // scheme and host, no trailing "/"
  std::string staan_market;
};

// The real service addresses; the market as the system's languages give it.
SearchEndpoints default_search_endpoints();

// "linkup", "staan" or "searxng": the key searches are counted under.
std::string_view search_usage_key(const SearchProvider& provider);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+",
// every other byte is written as %XX.
std::string form_encode(std::string_view text);

// The request for one search, or the failure that stops it before anything is sent (a
// SearXNG address that is not an absolute http(s) address of a server).
Result<net::HttpRequest> search_request(const SearchProvider& provider, std::string_view query,
                                        const SearchEndpoints& endpoints);

// The result blocks of a decoded success answer, or the provider's no-results text.
std::string search_result_text(const SearchProvider& provider, const json::Json& answer);

// One search: the request, then the answer read as the provider's result text. A failure
// is the text the model and the user see; it never holds a key.
Result<std::string> provider_search(const net::HttpClient& client, const SearchProvider& provider,
                                    std::string_view query, const SearchEndpoints& endpoints);
Result<std::string> provider_search(const net::HttpClient& client, const SearchProvider& provider,
                                    std::string_view query);

} // namespace quenbrix::tools
