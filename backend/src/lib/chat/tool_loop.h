#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/chat_turn.h"
#include "glm/stream_reader.h"
#include "tools/tool_executor.h"

// The tool rounds of a chat turn: each one streamed request with the tools, the calls the
// model makes run one after another and their results sent back in the next round.
namespace quenbrix::chat {

inline constexpr std::uint32_t max_tool_rounds = 8;
inline constexpr std::uint32_t max_web_searches = 6;
inline constexpr std::uint32_t tool_round_max_tokens = 16384;
// The newest tool results kept whole; older ones are replaced by a short note.
inline constexpr std::size_t kept_tool_result_bytes = 48000;

inline constexpr const char* omitted_tool_result = "[earlier tool result omitted to save context]";
inline constexpr const char* search_limit_status =
    "\xF0\x9F\x94\x8E Reached the search limit \xE2\x80\x94 wrapping up";
inline constexpr const char* search_limit_result =
    "You've used all your web searches for this turn. Do not call web_search again \xE2\x80\x94 "
    "give your best answer now using only what you've already found, and be explicit about "
    "anything you couldn't verify. (You may still read a specific page you already found with "
    "fetch_page if it's essential.)";
inline constexpr const char* search_not_set_up_status =
    "Web search isn't set up \xE2\x80\x94 add a provider in Settings \xE2\x86\x92 Web search.";

// Replaces, in place, the content of every tool message older than the newest ones that
// together reach 48000 bytes.
void trim_old_tool_results(std::vector<nlohmann::json>& history);

// Per call: its arguments text parsed, when that is a JSON object; none when malformed or
// when a piece of it was lost.
std::vector<std::optional<nlohmann::json>>
parse_tool_arguments(const std::vector<glm::StreamedToolCall>& calls);

// The `tool_calls` of the assistant message: the arguments as compact sorted JSON, "{}" for
// a malformed call.
nlohmann::json tool_calls_json(const std::vector<glm::StreamedToolCall>& calls,
                               const std::vector<std::optional<nlohmann::json>>& arguments);

// The system note added to a round's messages when the budget runs low.
std::string budget_note(std::uint32_t searches_left, std::uint32_t steps_left);
// "Your {name} call's arguments were not valid JSON …".
std::string malformed_arguments_result(const std::string& name);
// The result of a call of a tool the turn did not offer, which is not run.
std::string not_offered_result(const std::string& name);
// The user message carrying the result of a call the model wrote into its text.
std::string salvaged_call_message(const std::string& name, const std::string& result);

// What the rounds of one turn share.
struct ToolRounds {
  // The definitions offered, built once for the turn.
  nlohmann::json tools = nlohmann::json::array();
  tools::ToolContext context;
  tools::ToolResultCache cache;
  // web_search calls let through so far, failed and cached ones included.
  std::uint32_t searches_run = 0;
  // Rounds started so far.
  std::uint32_t round = 0;
};

// Runs rounds until the turn ends: the answer, a stop, a failure, or a pass without tools
// after an empty round or the last round.
Status run_tool_rounds(ChatTurn& turn, ToolRounds& rounds);

} // namespace quenbrix::chat
