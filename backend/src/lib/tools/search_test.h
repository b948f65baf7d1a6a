#pragma once

#include <string>
#include <string_view>

#include "command/command_body.h"
#include "core/result.h"
#include "host/app_handle.h"
#include "net/http_client.h"
#include "tools/search_providers.h"

// `test_search`: one real search with the saved provider, so the user sees that the key or
// the server address works. It sends no status, never shortens the query and records nothing.
namespace quenbrix::tools {

inline constexpr std::string_view kTestSearchQuery = "European Union";

// The first line of the search text that starts with "[", without its leading "[1]" marks,
// trimmed; the empty text when there is none.
std::string top_result_line(std::string_view search_text);

// The title line of the first result, or the failure the page shows.
Result<std::string> test_search(const AppHandle& app, const SearchEndpoints& endpoints,
                                const net::HttpClientOptions& http_options);

CommandAnswer test_search_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix::tools
