/*
 * Fixes the tool definitions that are offered to the model, down to the byte, and which of them go
 * together. A definition is looked up by name and written as compact JSON for comparison; the sets
 * are built from two flags, the first for a search provider and the second for a workspace folder.
 * Since texts and order are both pinned, rewording a description or moving a tool means changing
 * the expectation here as well.
 */
#include <gtest/gtest.h>

#include "tools/tool_definitions.h"
#include "json/json_writer.h"

namespace quenbrix::tools {
namespace {

// Keeps the order of the array, so the comparisons below check the order of the tools and not just
// which ones are there.
std::vector<std::string> names_of(const json::Json& tools) {
  std::vector<std::string> names;
  for (const json::Json& tool : tools) {
    names.push_back(tool["function"]["name"].get<std::string>());
  }
  return names;
}

TEST(ToolDefinitions, EachToolIsWrittenWithSortedKeysAndItsExactTexts) {
  // Neighbouring raw literals are joined by the compiler, so each entry is one unbroken line of
  // JSON and the breaks add no characters. Keys are in alphabetical order at each level, for
  // example description, name, parameters. A raw literal keeps its backslashes, so \" in the
  // calculate entry is the JSON escape for a quote.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"web_search",
       R"({"function":{"description":"Search the web for current or factual information. )"
       R"(Returns titled results with URLs and snippets.","name":"web_search","parameters":)"
       R"({"properties":{"query":{"description":"The search query. Keep it concise and )"
       R"(keyword-style (well under 400 characters) — short queries return better results.",)"
       R"("type":"string"}},"required":["query"],"type":"object"}},"type":"function"})"},
      {"fetch_page",
       R"({"function":{"description":"Fetch one web page by URL and return its readable text. )"
       R"(Reads static HTML and raw JSON/CSV — official data APIs (statistics agencies, World )"
       R"(Bank, Eurostat) can be fetched directly and are the most reliable route to exact )"
       R"(figures. Also use it after web_search to read a promising result in full.",)"
       R"("name":"fetch_page","parameters":{"properties":{"url":{"description":"The full )"
       R"(http(s) URL of the page to read","type":"string"}},"required":["url"],)"
       R"("type":"object"}},"type":"function"})"},
      {"calculate",
       R"({"function":{"description":"Evaluate an arithmetic expression exactly. Use this for )"
       R"(any calculation on numbers you have — per-capita figures, ratios, percentage changes, )"
       R"(unit conversions, sums — instead of computing in your head. Supports + - * / %, )"
       R"(parentheses, and math functions like sqrt.","name":"calculate","parameters":)"
       R"({"properties":{"expression":{"description":"The expression, e.g. \"414900 / 12\" or )"
       R"(\"(353983 - 269668) / 269668 * 100\"","type":"string"}},"required":["expression"],)"
       R"("type":"object"}},"type":"function"})"},
      {"list_workspace_files",
       R"({"function":{"description":"List the files in the user's workspace folder (relative )"
       R"(paths). Use it to see what's available before reading.","name":)"
       R"("list_workspace_files","parameters":{"properties":{},"type":"object"}},)"
       R"("type":"function"})"},
      {"read_workspace_file",
       R"({"function":{"description":"Read a text file from the user's workspace folder.",)"
       R"("name":"read_workspace_file","parameters":{"properties":{"path":{"description":)"
       R"("File path relative to the workspace folder","type":"string"}},"required":["path"],)"
       R"("type":"object"}},"type":"function"})"},
      {"write_workspace_file",
       R"({"function":{"description":"Write (or overwrite) a text file in the user's workspace )"
       R"(folder — e.g. save a report. The user is asked to confirm before anything is )"
       R"(written. Cannot delete files.","name":"write_workspace_file","parameters":)"
       R"({"properties":{"content":{"description":"The full text to write","type":"string"},)"
       R"("path":{"description":"File path relative to the workspace folder","type":)"
       R"("string"}},"required":["path","content"],"type":"object"}},"type":"function"})"},
  };
  for (const auto& [name, expected] : cases) {
    // Comparing written text instead of parsed values makes key order and the unescaped long
    // dashes count too.
    EXPECT_EQ(json::write_compact(tool_definition(name)), expected) << name;
  }
}

TEST(ToolDefinitions, ExpressionDescriptionIsSeventyTwoBytes) {
  const json::Json calculate = tool_definition("calculate");
  const std::string description =
      calculate["function"]["parameters"]["properties"]["expression"]["description"];
  // The size is that of the parsed string, where each of the four quotes is one byte; in the
  // escaped form above the same text takes 76.
  EXPECT_EQ(description.size(), 72u);
}

TEST(ToolDefinitions, OfferedSetsFollowTheSearchProviderAndTheWorkspaceFolder) {
  // With neither flag the result is an empty array, not null, and even calculate is left out.
  EXPECT_EQ(tool_definitions(false, false), json::Json::array());
  EXPECT_EQ(names_of(tool_definitions(true, false)),
            (std::vector<std::string>{"web_search", "fetch_page", "calculate"}));
  // The calculator comes with either flag, so it is in both single sets but appears only once when
  // both are on.
  EXPECT_EQ(names_of(tool_definitions(false, true)),
            (std::vector<std::string>{"calculate", "list_workspace_files", "read_workspace_file",
                                      "write_workspace_file"}));
  EXPECT_EQ(
      names_of(tool_definitions(true, true)),
      (std::vector<std::string>{"web_search", "fetch_page", "calculate", "list_workspace_files",
                                "read_workspace_file", "write_workspace_file"}));
  const json::Json all = tool_definitions(true, true);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // A definition in the set must equal the one looked up by its name, so the exact texts checked
    // above hold for the offered sets too.
    EXPECT_EQ(all[i], tool_definition(all[i]["function"]["name"].get<std::string>()));
  }
}

} // namespace
} // namespace quenbrix::tools
