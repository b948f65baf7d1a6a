#pragma once

#include <string_view>

#include "json/decoder.h"

// The tools the model may call, as they go into the `tools` array of a request. Built as
// generic JSON, so every object is written with its keys sorted.
namespace quenbrix::tools {

// One definition by its tool name; an empty object for a name that is no tool.
json::Json tool_definition(std::string_view name);

// The tools a turn offers: the web tools only with a search provider, the workspace tools
// only with a workspace folder, the calculator with either group, nothing with neither.
// The array keeps the fixed order web_search, fetch_page, calculate, list_workspace_files,
// read_workspace_file, write_workspace_file.
json::Json tool_definitions(bool search_provider, bool workspace_folder);

} // namespace quenbrix::tools
