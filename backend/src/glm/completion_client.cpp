/*
 * Sends chat-completions requests over HTTP, picks the answer text out of one-shot replies, and
 * turns failures into sentences for the user. post_chat_completion goes through
 * send_completion_request, which wraps send_completion and replaces its transport error by text. A
 * response with a failing status still counts as sent, so the caller has to check the status and
 * can then pass what read_error_body gives to http_error_text.
 */
#include "glm/completion_client.h"

#include <array>

#include "glm/chat_endpoint.h"
#include "text/case_mapping.h"
#include "text/unicode_text.h"
#include "json/json_writer.h"

namespace quenbrix::glm {

namespace {

// The bytes are UTF-8 written as hex escapes. An escape takes in every hex digit that follows it,
// so the space after each run is also what ends it.
const std::string context_too_long_text =
    "This conversation has grown too long for the model to handle. Start a new chat "
    "(\xEF\xBC\x8B New chat) to keep going \xE2\x80\x94 your history is saved.";

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

} // namespace

CompletionConfig default_completion_config() {
  return CompletionConfig{std::string(kScalewayApiBase), "glm-5.2", 8192, true};
}

// The loop takes off every trailing slash, so "base//" gives "base/chat/completions", and an empty
// base gives just the path.
std::string completion_url(std::string_view base_url) {
  while (base_url.ends_with('/')) {
    base_url.remove_suffix(1);
  }
  return std::string(base_url) + "/chat/completions";
}

net::HttpResult<net::HttpResponse>
send_completion(const net::HttpClient& client, std::string_view api_key, std::string_view base_url,
                const nlohmann::json& body, const CancelFlag& cancel) {
  net::HttpRequest request =
      net::HttpRequest::post(completion_url(base_url), json::write_compact(body));
  request.header("Authorization", "Bearer " + std::string(api_key));
  request.header("Content-Type", "application/json");
  request.cancel = cancel;
  return client.send(request);
}

Result<net::HttpResponse> send_completion_request(const net::HttpClient& client,
                                                  std::string_view api_key,
                                                  std::string_view base_url,
                                                  const nlohmann::json& body) {
  auto response = send_completion(client, api_key, base_url, body);
  if (!response) {
    return fail(connection_error_text(response.error()));
  }
  return std::move(response).value();
}

Result<net::HttpResponse> post_chat_completion(const net::HttpClient& client,
                                               std::string_view api_key,
                                               const nlohmann::json& body) {
  // The string from chat_endpoint is a temporary that lives until this call returns, so the view
  // made from it stays valid throughout.
  return send_completion_request(client, api_key, chat_endpoint(), body);
}

std::string connection_error_text(const net::HttpError& error) {
  if (error.is_timeout()) {
    return "Scaleway stopped responding (timed out). Please try again.";
  }
  if (error.is_connect()) {
    return "Could not connect to Scaleway: " + error.text;
  }
  return "The connection to Scaleway failed: " + error.text;
}

std::string mid_reply_error_text(const net::HttpError& error) {
  if (error.is_timeout()) {
    return "Scaleway stopped responding mid-reply (timed out). Please try again.";
  }
  return "The connection to Scaleway dropped mid-reply \xE2\x80\x94 please try again. (" +
         error.text + ")";
}

// Looks for signs of an overlong conversation in a lower-cased copy; when there are none, the body
// goes into the message as received.
std::string http_error_text(std::uint16_t status, std::string_view body) {
  const std::string lower = text::to_lower_full(body);
  constexpr std::array<std::string_view, 6> context_phrases = {
      "context length", "context_length",  "maximum context",
      "context window", "too many tokens", "reduce the length"};
  for (const std::string_view phrase : context_phrases) {
    if (contains(lower, phrase)) {
      return context_too_long_text;
    }
  }
  // This looser wording counts only with status 400: "token limit" gives the new-chat advice
  // there, but with 429 it falls through to the general text.
  if (status == 400 && contains(lower, "token") &&
      (contains(lower, "exceed") || contains(lower, "maximum") || contains(lower, "limit"))) {
    return context_too_long_text;
  }
  return "Scaleway returned " + net::status_text(status) + ": " + std::string(body);
}

std::string rejected_key_text(std::uint16_t status) {
  return "Scaleway rejected the API key (" + net::status_text(status) + ").";
}

std::string read_error_body(net::HttpResponse& response) {
  auto body = response.read_all(max_error_body_bytes);
  if (!body) {
    return {};
  }
  std::string& bytes = body.value();
  // The cut comes before decoding, so it may split a multi-byte character, which the lossy
  // decoding then repairs.
  if (bytes.size() > max_error_body_bytes) {
    bytes.resize(max_error_body_bytes);
  }
  return text::decode_utf8_lossy(bytes);
}

nlohmann::json one_shot_body(std::string_view model, std::string_view system_prompt,
                             std::string_view user_text) {
  nlohmann::json body = nlohmann::json::object();
  body["model"] = model;
  // A braced list of pairs that each start with a string becomes a JSON object, so this is an
  // array of two objects.
  body["messages"] = nlohmann::json::array({
      {{"role", "system"}, {"content", system_prompt}},
      {{"role", "user"}, {"content", user_text}},
  });
  body["stream"] = false;
  return body;
}

std::string reply_content(const nlohmann::json& reply) {
  if (!reply.is_object()) {
    return {};
  }
  const auto choices = reply.find("choices");
  // The order matters: front() is reached only for a non-empty array, since on an empty one it
  // would be undefined.
  if (choices == reply.end() || !choices->is_array() || choices->empty() ||
      !choices->front().is_object()) {
    return {};
  }
  const auto message = choices->front().find("message");
  if (message == choices->front().end() || !message->is_object()) {
    return {};
  }
  const auto content = message->find("content");
  // A null content gives the empty text, like a missing one.
  return content != message->end() && content->is_string() ? content->get<std::string>()
                                                           : std::string();
}

} // namespace quenbrix::glm
