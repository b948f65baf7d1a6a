#include "tools/web_tools.h"

#include "tools/fetch_page.h"

namespace quenbrix::tools {

namespace {

constexpr const char* kWebSearchUnavailable = "Web search isn't available.";

} // namespace

// No search provider can be resolved yet, so the turn never offers the web tools; a call
// the model makes anyway is answered as one without a provider.
std::string run_web_search(const ToolContext&, Channel&, const json::Json&) {
  return kWebSearchUnavailable;
}

// Pages are fetched with clients of their own, never the turn's.
std::string run_fetch_page(const ToolContext&, Channel& channel, const json::Json& arguments) {
  return fetch_page_tool(channel, arguments);
}

} // namespace quenbrix::tools
