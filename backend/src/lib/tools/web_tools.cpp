#include "tools/web_tools.h"

#include "tools/fetch_page.h"
#include "tools/web_search.h"

namespace quenbrix::tools {

std::string run_web_search(const ToolContext& context, Channel& channel,
                           const json::Json& arguments) {
  return web_search_tool(context, channel, arguments, default_web_search_services());
}

// Pages are fetched with clients of their own, never the turn's.
std::string run_fetch_page(const ToolContext&, Channel& channel, const json::Json& arguments) {
  return fetch_page_tool(channel, arguments);
}

} // namespace quenbrix::tools
