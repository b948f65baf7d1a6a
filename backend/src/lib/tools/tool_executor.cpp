/*
 * Takes a tool call from the model to its result text. run_tool_call looks in the turn's cache
 * first; on a miss execute_tool calls dispatch_tool, which picks the tool by name, and turns an
 * exception into a text. The argument readers give the empty text for unusable input, so a tool
 * has one case to handle instead of several.
 */
#include "tools/tool_executor.h"

#include <cstdio>

#include "chat_events/stream_event.h"
#include "text/unicode_text.h"
#include "tools/calculate_tool.h"
#include "tools/web_tools.h"
#include "tools/workspace_files.h"
#include "json/json_writer.h"

namespace quenbrix::tools {

namespace {

constexpr std::string_view kReuseStatus = "\u21A9\uFE0E Reusing an earlier result (same call)";
constexpr std::string_view kReuseNote =
    "\n\n[Note: identical to an earlier call this turn \u2014 don't repeat it again.]";

} // namespace

std::string raw_string_argument(const json::Json& arguments, std::string_view key) {
  if (!arguments.is_object()) {
    return {};
  }
  const auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) {
    return {};
  }
  return found->get<std::string>();
}

std::string string_argument(const json::Json& arguments, std::string_view key) {
  return text::trim(raw_string_argument(arguments, key));
}

void send_status(Channel& channel, std::string_view text) {
  // A page that has gone cannot see progress; the tool goes on regardless.
  (void)chat::send_event(&channel, chat::StreamEvent::status(std::string(text)));
}

std::string read_result_text(const Result<std::string>& result, std::string_view path) {
  if (result) {
    return *result;
  }
  return "Could not read " + std::string(path) + ": " + result.error();
}

// Because the keys are sorted, two calls whose arguments differ only in key order share one entry.
// A web search for x has the key web_search:{"query":"x"}.
std::string tool_call_key(std::string_view name, const json::Json& arguments) {
  return std::string(name) + ":" + json::write_compact(arguments);
}

namespace {

// Names are compared exactly, case included. An unknown name is answered with a text, not an
// exception, so the model can read it and go on.
std::string dispatch_tool(const ToolContext& context, Channel& channel, std::string_view name,
                          const json::Json& arguments) {
  if (name == "web_search") {
    return run_web_search(context, channel, arguments);
  }
  if (name == "fetch_page") {
    return run_fetch_page(context, channel, arguments);
  }
  if (name == "calculate") {
    return run_calculate(channel, arguments);
  }
  if (name == "list_workspace_files") {
    return run_list_workspace_files(context, channel);
  }
  if (name == "read_workspace_file") {
    return run_read_workspace_file(context, channel, arguments);
  }
  if (name == "write_workspace_file") {
    return run_write_workspace_file(context, channel, arguments);
  }
  return "Unknown tool: " + std::string(name) + ".";
}

// The exception's message goes to standard error; the model gets the general text of
// tool_fault_result, which leaves the detail out.
void write_tool_fault(std::string_view name, std::string_view what) {
  const std::string line =
      "[tool] " + std::string(name) + " call failed: " + std::string(what) + "\n";
  std::fputs(line.c_str(), stderr);
}

std::string tool_fault_result(std::string_view name) {
  return "The " + std::string(name) +
         " tool ran into an internal error and gave no result. Briefly tell the user it failed "
         "and work with what you have.";
}

} // namespace

std::string execute_tool(const ToolContext& context, Channel& channel, std::string_view name,
                         const json::Json& arguments) {
  // A fault inside one tool (a page or file it trips on) costs that call, never the turn.
  try {
    return dispatch_tool(context, channel, name, arguments);
  } catch (const std::exception& error) {
    write_tool_fault(name, error.what());
  } catch (...) {
    write_tool_fault(name, "unknown exception");
  }
  return tool_fault_result(name);
}

std::string run_tool_call(const ToolContext& context, ToolResultCache& cache, Channel& channel,
                          std::string_view name, const json::Json& arguments) {
  // Every write asks the user again, so a write is never answered from memory.
  const bool cacheable = name != "write_workspace_file";
  // Built from the arguments as given, untrimmed, so "x" and "x " are different calls.
  const std::string key = tool_call_key(name, arguments);
  if (cacheable) {
    const auto found = cache.find(key);
    if (found != cache.end()) {
      send_status(channel, kReuseStatus);
      // The note is added to the returned copy and not to the stored text, so a third identical
      // call carries it once, not twice.
      return found->second + std::string(kReuseNote);
    }
  }
  std::string result = execute_tool(context, channel, name, arguments);
  if (cacheable) {
    // Stored after the tool has run. Failure and fault texts are ordinary strings here and are
    // remembered too, so repeating a failed call returns the same text without another attempt.
    cache[key] = result;
  }
  return result;
}

} // namespace quenbrix::tools
