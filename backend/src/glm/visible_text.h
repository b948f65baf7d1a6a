#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The markup GLM writes into its reply text: reasoning between "<think>" and "</think>", and
// now and then a tool call after "<tool_call>" instead of a native one.
namespace quenbrix::glm {

// A tool call written into the reply text.
struct TextToolCall {
  std::string name;
  // None when they nest too deep to take: malformed, like arguments that do not parse.
  std::optional<nlohmann::json> arguments = nlohmann::json::object();
};

// The part of a reply meant for the user: reasoning blocks removed, cut at an unclosed
// "<think>" and at the first "<tool_call>", stray "</think>" removed, trimmed.
std::string visible_text(std::string_view text);

// The first tool call written into the text, in the "<arg_key>"/"<arg_value>" form or as a
// JSON object.
std::optional<TextToolCall> parse_text_tool_call(std::string_view text);

// True when `object` is an object whose member `key` is the text `value`.
bool has_text_member(const nlohmann::json& object, std::string_view key, std::string_view value);

// The plain text of a chat message: a text content, or the text parts joined by one space.
std::string message_text(const nlohmann::json& message);

// The "text" of every element that is an object holding a text; other elements add nothing.
std::vector<std::string> text_parts(const nlohmann::json& parts);

} // namespace quenbrix::glm
