/*
 * Holds the fixed table of tools and writes its entries as the JSON function descriptions sent to
 * the model. tool_definitions filters the table by what the turn has available, tool_definition
 * looks up a single name, and both pass the entry through build, so a tool reads the same either
 * way. The names must match those that dispatch_tool in tool_executor.cpp compares, or a call by
 * the model ends as an unknown tool.
 */
#include "tools/tool_definitions.h"

#include <array>
#include <utility>
#include <vector>

namespace quenbrix::tools {

namespace {

struct Parameter {
  const char* name;
  const char* description;
};

// Holds bare pointers, which is fine for string literals since they live as long as the program.
// Text built at run time would need an owner that outlives the table.
struct Definition {
  const char* name;
  const char* description;
  std::vector<Parameter> parameters;
};

const char* const kPathDescription = "File path relative to the workspace folder";

// Built on the first call and shared afterwards. The order of the entries is the order in which
// tools are offered, and the array size must grow with a new entry.
const std::array<Definition, 6>& definitions() {
  static const std::array<Definition, 6> all = {{
      {"web_search",
       "Search the web for current or factual information. Returns titled results with URLs and "
       "snippets.",
       {{"query", "The search query. Keep it concise and keyword-style (well under 400 "
                  "characters) \u2014 short queries return better results."}}},
      {"fetch_page",
       "Fetch one web page by URL and return its readable text. Reads static HTML and raw "
       "JSON/CSV \u2014 official data APIs (statistics agencies, World Bank, Eurostat) can be "
       "fetched directly and are the most reliable route to exact figures. Also use it after "
       "web_search to read a promising result in full.",
       {{"url", "The full http(s) URL of the page to read"}}},
      {"calculate",
       "Evaluate an arithmetic expression exactly. Use this for any calculation on numbers you "
       "have \u2014 per-capita figures, ratios, percentage changes, unit conversions, sums "
       "\u2014 instead of computing in your head. Supports + - * / %, parentheses, and math "
       "functions like sqrt.",
       {{"expression",
         "The expression, e.g. \"414900 / 12\" or \"(353983 - 269668) / 269668 * 100\""}}},
      {"list_workspace_files",
       "List the files in the user's workspace folder (relative paths). Use it to see what's "
       "available before reading.",
       {}},
      {"read_workspace_file",
       "Read a text file from the user's workspace folder.",
       {{"path", kPathDescription}}},
      {"write_workspace_file",
       "Write (or overwrite) a text file in the user's workspace folder \u2014 e.g. save a "
       "report. The user is asked to confirm before anything is written. Cannot delete files.",
       {{"path", kPathDescription}, {"content", "The full text to write"}}},
  }};
  return all;
}

// Describes each parameter as a string and lists it as required; an optional or numeric parameter
// would need a new field in Parameter. For fetch_page this gives one property, `url`, and required
// ["url"].
json::Json build(const Definition& definition) {
  json::Json properties = json::Json::object();
  json::Json required = json::Json::array();
  for (const Parameter& parameter : definition.parameters) {
    properties[parameter.name] = {{"type", "string"}, {"description", parameter.description}};
    required.push_back(parameter.name);
  }
  json::Json parameters = {{"type", "object"}, {"properties", std::move(properties)}};
  // A tool without parameters carries no `required` key at all.
  if (!required.empty()) {
    parameters["required"] = std::move(required);
  }
  return {{"type", "function"},
          {"function",
           {{"name", definition.name},
            {"description", definition.description},
            {"parameters", std::move(parameters)}}}};
}

bool is_web_tool(std::string_view name) {
  return name == "web_search" || name == "fetch_page";
}

} // namespace

json::Json tool_definition(std::string_view name) {
  for (const Definition& definition : definitions()) {
    if (name == definition.name) {
      return build(definition);
    }
  }
  return json::Json::object();
}

// The early return keeps the calculator from being offered alone, since the loop below would
// always accept it. With a search provider and no folder the result is web_search, fetch_page,
// calculate.
json::Json tool_definitions(bool search_provider, bool workspace_folder) {
  json::Json offered = json::Json::array();
  if (!search_provider && !workspace_folder) {
    return offered;
  }
  for (const Definition& definition : definitions()) {
    const std::string_view name = definition.name;
    // A name that is neither a web tool nor "calculate" counts as a workspace tool, so a new tool
    // of another kind needs its own case here.
    const bool wanted = is_web_tool(name)     ? search_provider
                        : name == "calculate" ? true
                                              : workspace_folder;
    if (wanted) {
      offered.push_back(build(definition));
    }
  }
  return offered;
}

} // namespace quenbrix::tools
