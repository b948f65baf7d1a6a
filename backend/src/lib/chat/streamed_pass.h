#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cancel/cancellations.h"
#include "core/result.h"
#include "glm/stream_reader.h"
#include "glm/token_counts.h"
#include "host/channel.h"
#include "net/http_client.h"
#include "usage/recording.h"

// One streamed model call without tools, its text passed on to the page piece by piece.
namespace quenbrix::chat {

inline constexpr const char* thinking_status = "\xF0\x9F\xA4\x94 Thinking\xE2\x80\xA6";
inline constexpr const char* runaway_error_text =
    "The model got stuck repeating itself, so I stopped it. Please try asking again.";

// What a streamed call hands to `on_stream_piece`.
struct StreamPiece {
  enum class Kind { Text, Thinking, Usage };
  Kind kind = Kind::Text;
  std::string text;        // Text
  glm::TokenCounts counts; // Usage
};

// Sends the events for one piece; `reply` is the reply text so far, the piece included, and
// `guard` the reply's runaway guard. Gives stop when the reply is running away.
glm::ReadStep on_stream_piece(Channel* channel, const std::string& model, const StreamPiece& piece,
                              const std::string& reply, glm::RunawayGuard& guard,
                              const UsageRecorder& record_usage);

// {"max_tokens","messages","model","stream":true,"stream_options":{"include_usage":true}}.
nlohmann::json streamed_request_body(const std::string& model,
                                     const std::vector<nlohmann::json>& messages,
                                     std::uint32_t max_tokens);

// The whole raw reply text, or the failure text, which has then already been sent as an
// `Error` event. A stop by the user ends it normally with the text so far.
Result<std::string> stream_chat_completion(const net::HttpClient& client,
                                           const std::string& api_key, const std::string& model,
                                           const std::vector<nlohmann::json>& messages,
                                           const CancelFlag& cancel, Channel* channel,
                                           std::uint32_t max_tokens,
                                           const UsageRecorder& record_usage);

// `stream_chat_completion` with the usual limit of 8192 tokens.
Result<std::string> stream_reply(const net::HttpClient& client, const std::string& api_key,
                                 const std::string& model,
                                 const std::vector<nlohmann::json>& messages,
                                 const CancelFlag& cancel, Channel* channel,
                                 const UsageRecorder& record_usage);

} // namespace quenbrix::chat
