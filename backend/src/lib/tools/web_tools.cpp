#include "tools/web_tools.h"

#include "tools/web_search.h"

namespace quenbrix::tools {

namespace {

constexpr const char* kWebSearchUnavailable = "Web search isn't available.";

} // namespace

std::string run_web_search(const ToolContext& context, Channel& channel,
                           const json::Json& arguments) {
  return web_search_tool(context, channel, arguments, default_web_search_services());
}

std::string run_fetch_page(const ToolContext&, Channel&, const json::Json&) {
  return kWebSearchUnavailable;
}

} // namespace quenbrix::tools
