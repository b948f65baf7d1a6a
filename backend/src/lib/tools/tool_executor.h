#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.h"
#include "host/app_handle.h"
#include "host/channel.h"
#include "net/http_client.h"
#include "tools/search_provider.h"
#include "json/decoder.h"

// Runs the model's tool calls for one chat turn. Every outcome, a failure included, is a
// text for the model; nothing here fails the turn, reads the cancel flag or keeps state
// beyond the turn's cache.
namespace quenbrix::tools {

// What the turn hands to every tool call, unchanged for the whole turn.
struct ToolContext {
  // The turn's client (a copy shares its settings); the web tools send through it.
  net::HttpClient http;
  // For the model call that shortens an over-long search query.
  std::string scaleway_key;
  // For the confirmation dialog of a write.
  std::shared_ptr<AppHandle> app;
  std::optional<SearchProvider> search_provider;
  // A folder that existed when the turn began.
  std::optional<std::string> workspace_dir;
};

// Call key -> the result text of that call, for one turn only.
using ToolResultCache = std::unordered_map<std::string, std::string>;

// "{name}:{arguments}", the arguments as the model sent them written as compact JSON with
// the keys of every object sorted.
std::string tool_call_key(std::string_view name, const json::Json& arguments);

// One call of the model: answered from the cache when the same call ran earlier in the turn
// (never for write_workspace_file), otherwise executed and remembered.
std::string run_tool_call(const ToolContext& context, ToolResultCache& cache, Channel& channel,
                          std::string_view name, const json::Json& arguments);

// Runs the tool by its exact name; "Unknown tool: {name}." for any other name. A tool that
// throws gives "The {name} tool ran into an internal error …", its fault going to standard
// error.
std::string execute_tool(const ToolContext& context, Channel& channel, std::string_view name,
                         const json::Json& arguments);

// A progress line for the page: {"type":"Status","data":text}. Delivery failures are ignored.
void send_status(Channel& channel, std::string_view text);

// The text, or "Could not read {path}: {failure}".
std::string read_result_text(const Result<std::string>& result, std::string_view path);

// An argument as the tools read it: the string under `key`, trimmed; the empty text when it
// is missing, not a string, or the arguments are not an object.
std::string string_argument(const json::Json& arguments, std::string_view key);
// The same without trimming.
std::string raw_string_argument(const json::Json& arguments, std::string_view key);

} // namespace quenbrix::tools
