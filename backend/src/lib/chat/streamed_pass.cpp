/*
 * Makes one streamed model call and turns its chunks into page events while gathering the reply
 * text. `stream_chat_completion` sends the request, then reads the event stream with a callback
 * that sorts each chunk into usage, text or thinking pieces. Each piece goes to `on_stream_piece`,
 * which sends the matching event and tells the reader whether to go on. The growing reply and its
 * runaway guard are shared by all pieces of a call. Failures are sent to the page before they are
 * returned, so a caller must not send them again.
 */
#include "chat/streamed_pass.h"

#include "chat_events/stream_event.h"
#include "glm/chat_endpoint.h"
#include "glm/completion_client.h"
#include "glm/stream_body.h"
#include "net/secret_redaction.h"

namespace quenbrix::chat {

glm::ReadStep on_stream_piece(Channel* channel, const std::string& model, const StreamPiece& piece,
                              const std::string& reply, glm::RunawayGuard& guard,
                              const UsageRecorder& record_usage) {
  switch (piece.kind) {
  case StreamPiece::Kind::Text:
    send_event(channel, StreamEvent::token(piece.text));
    // Checked after the token is sent, so the page also has the piece that tipped the guard. Text
    // is the one kind that can give stop.
    if (guard.looks_stuck(reply)) {
      send_event(channel, StreamEvent::error(runaway_error_text));
      return glm::ReadStep::stop;
    }
    break;
  case StreamPiece::Kind::Thinking:
    send_event(channel, StreamEvent::status(thinking_status));
    break;
  case StreamPiece::Kind::Usage:
    if (record_usage) {
      record_usage(model, piece.counts.prompt_tokens, piece.counts.completion_tokens);
    }
    send_event(channel, StreamEvent::usage(piece.counts.total()));
    break;
  }
  return glm::ReadStep::go_on;
}

nlohmann::json streamed_request_body(const std::string& model,
                                     const std::vector<nlohmann::json>& messages,
                                     std::uint32_t max_tokens) {
  nlohmann::json body = nlohmann::json::object();
  body["model"] = model;
  body["messages"] = messages;
  body["stream"] = true;
  body["max_tokens"] = max_tokens;
  // In the OpenAI-style protocol a stream carries token counts when asked to; without this there
  // may be no usage to record or show.
  body["stream_options"] = {{"include_usage", true}};
  return body;
}

Result<std::string> stream_chat_completion(const net::HttpClient& client,
                                           const std::string& api_key, const std::string& model,
                                           const std::vector<nlohmann::json>& messages,
                                           const CancelFlag& cancel, Channel* channel,
                                           std::uint32_t max_tokens,
                                           const UsageRecorder& record_usage) {
  // A stop that came before the call costs no request and counts as a normal end with no text.
  if (is_cancelled(cancel)) {
    return std::string();
  }
  const auto failed = [channel](std::string text) -> Result<std::string> {
    // The event must be made before the text is moved into the failure.
    send_event(channel, StreamEvent::error(text));
    return fail(std::move(text));
  };

  glm::CompletionConfig config = glm::default_completion_config();
  config.base_url = glm::chat_endpoint();
  config.model = model;
  config.max_tokens = max_tokens;
  // Passing the flag lets a stop end the wait for a silent server at once instead of at the
  // next piece or the read time limit.
  auto response = glm::send_completion(
      client, api_key, config.base_url,
      streamed_request_body(config.model, messages, config.max_tokens), cancel);
  if (!response) {
    // A stop can itself make the request fail, so the flag is checked first; otherwise the page
    // would show a connection error for the user's own stop.
    if (is_cancelled(cancel)) {
      return std::string();
    }
    return failed(glm::connection_error_text(response.error()));
  }
  if (!response->is_success()) {
    const auto status = static_cast<std::uint16_t>(response->status());
    if (status == 401 || status == 403) {
      return failed(glm::rejected_key_text(status));
    }
    // The server's error body may repeat the key it was sent, so the key is handed over for
    // redaction before the text reaches the page.
    return failed(net::redact_secrets(
        glm::http_error_text(status, glm::read_error_body(response.value())), {api_key}));
  }

  std::string reply;
  glm::RunawayGuard guard;
  bool thinking_sent = false;
  const auto on_chunk = [&](const glm::Json& chunk) {
    // Usage comes first because a runaway reply leaves the callback early in the text step, and
    // counts in the same chunk would be missed.
    if (const auto counts = glm::parse_usage(chunk)) {
      StreamPiece usage{StreamPiece::Kind::Usage, {}, *counts};
      on_stream_piece(channel, config.model, usage, reply, guard, record_usage);
    }
    if (auto piece = glm::content_piece(chunk)) {
      // Appended before the piece is moved away, and before the guard runs, which expects the
      // reply to include the new piece.
      reply += *piece;
      StreamPiece text{StreamPiece::Kind::Text, std::move(*piece), {}};
      if (on_stream_piece(channel, config.model, text, reply, guard, record_usage) ==
          glm::ReadStep::stop) {
        return glm::ReadStep::stop;
      }
    }
    // Reasoning can arrive in many chunks; the flag limits the status to one event per call.
    if (!thinking_sent && glm::has_reasoning_piece(chunk)) {
      thinking_sent = true;
      on_stream_piece(channel, config.model, StreamPiece{StreamPiece::Kind::Thinking, {}, {}},
                      reply, guard, record_usage);
    }
    return glm::ReadStep::go_on;
  };
  auto end = glm::read_event_stream(response.value(), cancel, on_chunk);
  // Text already streamed stays on the page, but the caller gets the failure instead of the
  // partial reply.
  if (!end) {
    return failed(glm::mid_reply_error_text(end.error()));
  }
  return reply;
}

Result<std::string> stream_reply(const net::HttpClient& client, const std::string& api_key,
                                 const std::string& model,
                                 const std::vector<nlohmann::json>& messages,
                                 const CancelFlag& cancel, Channel* channel,
                                 const UsageRecorder& record_usage) {
  return stream_chat_completion(client, api_key, model, messages, cancel, channel, 8192,
                                record_usage);
}

} // namespace quenbrix::chat
