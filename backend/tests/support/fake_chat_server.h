#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace quenbrix::testing {

// A chat-completions service on 127.0.0.1: request n to "/v1/chat/completions" is answered
// with the n-th scripted response; requests beyond the script get 500 "unscripted request".
class FakeChatServer {
public:
  FakeChatServer();

  void answer_next(ScriptedResponse response);
  // The base URL to put in PENNORK_ENDPOINT.
  std::string endpoint() const { return http.url("/v1"); }
  std::vector<RecordedRequest> requests() const { return http.requests(); }
  // The body of request `index`, parsed.
  nlohmann::json request_body(std::size_t index) const;

  FakeHttpServer http;

private:
  std::mutex mutex_;
  std::deque<ScriptedResponse> script_;
};

// One server-sent event carrying the chunk: "data: {json}\n\n".
std::string sse(const nlohmann::json& chunk);
inline const std::string sse_done = "data: [DONE]\n\n";
nlohmann::json content_chunk(const std::string& text);
nlohmann::json reasoning_chunk(const std::string& text);
nlohmann::json usage_chunk(std::uint64_t prompt_tokens, std::uint64_t completion_tokens);
// An event stream of content pieces, each its own event, then "[DONE]".
std::string sse_text(const std::vector<std::string>& pieces);

// A 200 event-stream answer written as these network pieces.
ScriptedResponse sse_answer(std::vector<std::string> pieces,
                            std::chrono::milliseconds delay = std::chrono::milliseconds(0));
// The text cut into network pieces of `size` bytes, so that lines and characters break.
std::vector<std::string> cut_into(const std::string& text, std::size_t size);

// Sets an environment variable (or unsets it) for the scope, restoring it afterwards.
class ScopedEnv {
public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> saved_;
};

} // namespace quenbrix::testing
