#pragma once

#include <string>
#include <string_view>

namespace quenbrix::glm {

// The base address of Scaleway's OpenAI-style generative API.
inline constexpr std::string_view kScalewayApiBase = "https://api.scaleway.ai/v1";

// Where chat-completions requests go: PENNORK_ENDPOINT exactly as set (not trimmed, even
// when empty) when it is set and valid UTF-8, else the Scaleway base. Read at every call.
std::string chat_endpoint();

} // namespace quenbrix::glm
