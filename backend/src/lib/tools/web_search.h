#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/channel.h"
#include "settings/app_settings.h"
#include "tools/search_provider.h"
#include "tools/search_providers.h"
#include "tools/tool_executor.h"
#include "json/decoder.h"

// The `web_search` tool: choosing the provider from the settings and the stored keys, the
// shortening of an over-long query by the model, and the search with its usage record.
namespace quenbrix::tools {

inline constexpr std::size_t kMaxSearchQueryChars = 400;

// What the tool reaches beyond its turn's context. The program uses the real services;
// tests point the addresses at local servers and keep the usage records.
struct WebSearchServices {
  SearchEndpoints endpoints;
  // The base of the chat-completions API the query shortening goes to.
  std::function<std::string()> chat_base;
  std::function<void(std::string_view provider, std::uint64_t count)> record_search_usage;
  std::function<void(std::string_view model, std::uint64_t input, std::uint64_t output)>
      record_ai_usage;
};

WebSearchServices default_web_search_services();

// The provider the settings choose, when its key (or the SearXNG address) is stored. An
// empty choice means SearXNG when an address is set, else Qwant Staan.
std::optional<SearchProvider> resolve_search_provider(const AppSettings& settings);

// The model's rewrite when it has 1 to 400 characters after trimming, else the first 400
// characters of the query.
std::string cap_search_query(std::string_view query, std::string_view rewrite);

// The tool as the executor runs it.
std::string web_search_tool(const ToolContext& context, Channel& channel,
                            const json::Json& arguments, const WebSearchServices& services);

} // namespace quenbrix::tools
