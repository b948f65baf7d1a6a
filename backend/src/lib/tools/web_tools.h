#pragma once

#include <string>

#include "host/channel.h"
#include "tools/tool_executor.h"
#include "json/decoder.h"

// The web tools as the executor runs them.
namespace quenbrix::tools {

std::string run_web_search(const ToolContext& context, Channel& channel,
                           const json::Json& arguments);
std::string run_fetch_page(const ToolContext& context, Channel& channel,
                           const json::Json& arguments);

} // namespace quenbrix::tools
