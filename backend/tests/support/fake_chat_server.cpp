/*
 * Plays a chat-completions service from a queue of prepared answers and builds the event-stream
 * text those answers carry. A test queues answers with answer_next; each POST to the route takes
 * the front one, and request_body later shows what was sent. The queue is shared with the server's
 * threads and guarded by a mutex.
 */
#include "support/fake_chat_server.h"

#include <cstdlib>

namespace quenbrix::testing {

FakeChatServer::FakeChatServer() {
  http.on("POST", "/v1/chat/completions", [this](const RecordedRequest&) {
    // Requests may arrive on several threads, so checking and popping happen under one lock and no
    // answer is given twice.
    std::lock_guard guard(mutex_);
    if (script_.empty()) {
      return ScriptedResponse::text(500, "unscripted request");
    }
    ScriptedResponse next = std::move(script_.front());
    script_.pop_front();
    return next;
  });
}

void FakeChatServer::answer_next(ScriptedResponse response) {
  std::lock_guard guard(mutex_);
  script_.push_back(std::move(response));
}

nlohmann::json FakeChatServer::request_body(std::size_t index) const {
  const std::vector<RecordedRequest> all = requests();
  // An index past the end gives JSON null, while a body that is not JSON gives a discarded value;
  // neither throws.
  if (index >= all.size()) {
    return nullptr;
  }
  return nlohmann::json::parse(all[index].body, nullptr, false);
}

std::string sse(const nlohmann::json& chunk) {
  return "data: " + chunk.dump() + "\n\n";
}

nlohmann::json content_chunk(const std::string& text) {
  return {{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
}

nlohmann::json reasoning_chunk(const std::string& text) {
  return {{"choices", {{{"index", 0}, {"delta", {{"reasoning_content", text}}}}}}};
}

nlohmann::json usage_chunk(std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
  return {{"choices", nlohmann::json::array()},
          {"usage",
           {{"prompt_tokens", prompt_tokens},
            {"completion_tokens", completion_tokens},
            {"total_tokens", prompt_tokens + completion_tokens}}}};
}

std::string sse_text(const std::vector<std::string>& pieces) {
  std::string text;
  for (const std::string& piece : pieces) {
    text += sse(content_chunk(piece));
  }
  return text + sse_done;
}

ScriptedResponse sse_answer(std::vector<std::string> pieces, std::chrono::milliseconds delay) {
  // The pieces are network writes, not events, so the output of cut_into can be passed to split an
  // event across writes.
  ScriptedResponse response = ScriptedResponse::stream(std::move(pieces), delay);
  response.content_type = "text/event-stream";
  return response;
}

std::vector<std::string> cut_into(const std::string& text, std::size_t size) {
  std::vector<std::string> pieces;
  // The last piece may be shorter: 10 bytes at size 4 give 4, 4 and 2. The size must be at least 1
  // for the offset to advance.
  for (std::size_t offset = 0; offset < text.size(); offset += size) {
    pieces.push_back(text.substr(offset, size));
  }
  return pieces;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The value is copied before the change below, which may invalidate the pointer. An unset
  // variable leaves saved_ empty, so the destructor unsets it again.
  if (const char* current = std::getenv(name_.c_str())) {
    saved_ = current;
  }
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

} // namespace quenbrix::testing
