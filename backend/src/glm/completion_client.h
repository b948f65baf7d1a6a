#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cancel/cancellations.h"
#include "core/result.h"
#include "net/http_client.h"

// The thin client every model call goes through: where requests go, how one is sent, and the
// texts a user sees when a call goes wrong.
namespace quenbrix::glm {

// The settings of one streamed model call.
struct CompletionConfig {
  std::string base_url;
  std::string model;
  std::uint32_t max_tokens = 8192;
  bool stream = true;
};

// The fixed Scaleway base (never the environment), "glm-5.2", 8192 tokens, streamed.
CompletionConfig default_completion_config();

// base_url without its trailing slashes, followed by "/chat/completions".
std::string completion_url(std::string_view base_url);

// One chat-completions POST with the key as bearer token and the compact JSON of `body`;
// gives the response whatever its status, or the client's error when no head arrived.
// With a cancel flag, the wait for the head ends soon after the flag is raised.
net::HttpResult<net::HttpResponse>
send_completion(const net::HttpClient& client, std::string_view api_key, std::string_view base_url,
                const nlohmann::json& body, const CancelFlag& cancel = {});

// The same, with the failure as the user reads it (`connection_error_text`).
Result<net::HttpResponse> send_completion_request(const net::HttpClient& client,
                                                  std::string_view api_key,
                                                  std::string_view base_url,
                                                  const nlohmann::json& body);

// The body of a one-shot, unstreamed request: a system prompt and one user message.
nlohmann::json one_shot_body(std::string_view model, std::string_view system_prompt,
                             std::string_view user_text);

// `send_completion_request` to the chat endpoint: the one-shot form other subsystems use. The
// caller judges the status and reads the body.
Result<net::HttpResponse> post_chat_completion(const net::HttpClient& client,
                                               std::string_view api_key,
                                               const nlohmann::json& body);

// A request that failed before a response head arrived.
std::string connection_error_text(const net::HttpError& error);
// A response body that broke off while it was read.
std::string mid_reply_error_text(const net::HttpError& error);
// A response whose status is not a success; `body` is the response text as received.
std::string http_error_text(std::uint16_t status, std::string_view body);
// 401 and 403 of the streamed answer without tools.
std::string rejected_key_text(std::uint16_t status);

// The most of an error body that is read for its text.
inline constexpr std::size_t max_error_body_bytes = std::size_t{1} << 20;

// The whole body of a failed response as text; a body that cannot be read counts as empty.
std::string read_error_body(net::HttpResponse& response);

// choices[0].message.content of a one-shot reply when it is a text; the empty text otherwise.
std::string reply_content(const nlohmann::json& reply);

} // namespace quenbrix::glm
