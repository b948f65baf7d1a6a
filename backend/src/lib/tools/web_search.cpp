/*
 * Runs a web search for the model and returns the outcome as text, so a missing provider, an empty
 * query or a failed search comes back as a sentence and not as an error. A query over the length
 * limit first goes to a chat model for shortening, and the result is capped before it reaches the
 * provider. Choosing the provider is a separate step: the tool reads the choice from its context
 * and doesn't resolve it itself. Network addresses and usage recorders come in through the
 * services struct, whose callbacks may be left empty.
 */
#include "tools/web_search.h"

#include "glm/chat_endpoint.h"
#include "glm/completion_client.h"
#include "glm/token_counts.h"
#include "glm/visible_text.h"
#include "secrets/secrets.h"
#include "text/unicode_text.h"
#include "usage/recording.h"
#include "json/depth_limit.h"

namespace quenbrix::tools {

namespace {

constexpr std::string_view kUnavailable = "Web search isn't available.";
constexpr std::string_view kNoQuery = "No query given.";
constexpr std::string_view kShorteningStatus = "\u2702\uFE0F Shortening the search query\u2026";
constexpr std::string_view kSearchingStatus = "\U0001F50E Searching the web: ";
constexpr std::string_view kFailedStatus = "\u26A0\uFE0F Search failed: ";
constexpr std::string_view kRewriteModel = "glm-5.2";
// Asks for less than the 400 characters cap_search_query accepts, so a reply that overshoots to
// 380 is still used.
constexpr std::string_view kRewritePrompt =
    "Rewrite the user's web search query so it is under 350 characters, keeping the essential "
    "search intent. Prefer concise, keyword-style phrasing. Keep the query's original language. "
    "Respond with ONLY the rewritten query and no other text.";
// A rewrite is one short line; a reply beyond this is not one.
constexpr std::size_t kMaxRewriteReplyBytes = std::size_t{1} << 20;

// The model's rewrite of the query, or the empty text when there is none to use.
std::string rewrite_query(const ToolContext& context, const std::string& query,
                          const WebSearchServices& services) {
  const nlohmann::json body = glm::one_shot_body(kRewriteModel, kRewritePrompt, query);

  const std::string base = services.chat_base ? services.chat_base() : glm::chat_endpoint();
  Result<net::HttpResponse> response =
      glm::send_completion_request(context.http, context.scaleway_key, base, body);
  if (!response || !response->is_success()) {
    return {};
  }
  auto bytes = response->read_all(kMaxRewriteReplyBytes);
  // A reply of exactly 1048576 bytes passes; one byte more is dropped whole, before any parsing.
  if (!bytes || bytes->size() > kMaxRewriteReplyBytes) {
    return {};
  }
  const std::optional<nlohmann::json> reply = json::parse_json(*bytes);
  if (!reply) {
    return {};
  }
  // Recorded before the text is looked at, so a rewrite that cap_search_query later rejects still
  // counts as usage.
  if (const auto counts = glm::parse_usage(*reply); counts && services.record_ai_usage) {
    services.record_ai_usage(kRewriteModel, counts->prompt_tokens, counts->completion_tokens);
  }
  return glm::visible_text(glm::reply_content(*reply));
}

} // namespace

WebSearchServices default_web_search_services() {
  WebSearchServices services;
  services.endpoints = default_search_endpoints();
  services.chat_base = [] { return glm::chat_endpoint(); };
  services.record_search_usage = [](std::string_view provider, std::uint64_t count) {
    record_search_usage(provider, count);
  };
  services.record_ai_usage = [](std::string_view model, std::uint64_t input, std::uint64_t output) {
    record_ai_usage(model, input, output);
  };
  return services;
}

// A named provider wins over a stored address, and there is no fallback between providers:
// "linkup" without its key gives nullopt even when an address is set. An unknown name gives
// nullopt too.
std::optional<SearchProvider> resolve_search_provider(const AppSettings& settings) {
  const std::string address = text::trim(settings.url);
  std::string name = text::trim(settings.search_provider);
  if (name.empty()) {
    name = address.empty() ? "staan" : "searxng";
  }
  // A key store that cannot be read counts as holding no key.
  Result<Secrets> loaded = load_secrets();
  const Secrets secrets = loaded ? *loaded : Secrets{};

  if (name == "staan") {
    std::string key = text::trim(secrets.staan_key);
    if (!key.empty()) {
      return Staan{std::move(key)};
    }
  } else if (name == "linkup") {
    std::string key = text::trim(secrets.linkup_key);
    if (!key.empty()) {
      return Linkup{std::move(key)};
    }
  } else if (name == "searxng") {
    // Only the address is required here; the token may be empty.
    if (!address.empty()) {
      return SearXNG{address, text::trim(secrets.searxng_token)};
    }
  }
  return std::nullopt;
}

// Lengths are in code points, not bytes. A rewrite of 401 is discarded whole, and the original
// query is cut instead.
std::string cap_search_query(std::string_view query, std::string_view rewrite) {
  const std::string_view trimmed = text::trim_view(rewrite);
  const std::size_t length = text::code_point_count(trimmed);
  if (length >= 1 && length <= kMaxSearchQueryChars) {
    return std::string(trimmed);
  }
  return std::string(text::first_code_points(query, kMaxSearchQueryChars));
}

std::string web_search_tool(const ToolContext& context, Channel& channel,
                            const json::Json& arguments, const WebSearchServices& services) {
  if (!context.search_provider) {
    return std::string(kUnavailable);
  }
  std::string query = string_argument(arguments, "query");
  if (query.empty()) {
    return std::string(kNoQuery);
  }
  // A query of exactly 400 code points is searched as it stands, with no model call.
  if (text::code_point_count(query) > kMaxSearchQueryChars) {
    send_status(channel, kShorteningStatus);
    // A failed rewrite arrives as empty text, which makes the cap fall back to the query's first
    // 400 code points.
    query = cap_search_query(query, rewrite_query(context, query, services));
  }
  send_status(channel, std::string(kSearchingStatus) + query);

  const SearchProvider& provider = *context.search_provider;
  Result<std::string> found = provider_search(context.http, provider, query, services.endpoints);
  // Returning here skips the usage record below, so only a successful search is counted.
  if (!found) {
    send_status(channel, std::string(kFailedStatus) + found.error());
    return "Search error: " + found.error() +
           ". Briefly tell the user the search failed and work with what you have.";
  }
  if (services.record_search_usage) {
    services.record_search_usage(search_usage_key(provider), 1);
  }
  return std::move(found).value();
}

} // namespace quenbrix::tools
