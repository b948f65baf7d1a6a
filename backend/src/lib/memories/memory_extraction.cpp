/*
 * Asks the chat model which lasting facts a conversation holds and returns those not stored yet.
 * extract_memories runs the steps in order: it fetches the key, turns the messages into a
 * transcript, loads the stored memories, sends one request and reads the reply under a size limit.
 * The reply's text then goes through parse_fact_list and unknown_facts. The stored memories serve
 * twice, in the request as facts to leave out and afterwards as a filter, so a model that repeats
 * them anyway does no harm.
 */
#include "memories/memory_extraction.h"

#include <algorithm>

#include "glm/completion_client.h"
#include "glm/token_counts.h"
#include "glm/visible_text.h"
#include "secrets/secrets.h"
#include "text/case_mapping.h"
#include "text/unicode_text.h"
#include "usage/recording.h"
#include "json/depth_limit.h"
#include "json/strict_reader.h"

namespace quenbrix {

// The answer format asked for here is the one parse_fact_list reads, so the two have to change
// together. The escaped bytes are a dash in UTF-8.
const std::string_view memory_extraction_prompt =
    "You extract durable, reusable facts about the USER from a conversation, to remember for "
    "future conversations. Include only stable, useful things: the user's preferences, personal "
    "or professional details, ongoing goals or projects, and how they like the assistant to "
    "respond. Ignore one-off task details, transient context, facts about the world, and "
    "anything already known. Be conservative \xE2\x80\x94 it's fine to return nothing. Respond "
    "with ONLY a compact JSON array of short factual strings and no other text, e.g. "
    "[\"Lives in Copenhagen\", \"Prefers concise answers\"]. Return [] if there is nothing "
    "worth remembering.";

namespace {

// Null stands for a missing member and for one that is not a string. The pointer leads into the
// object and is valid as long as that object is neither changed nor destroyed.
const nlohmann::json* string_member(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  return member != object.end() && member->is_string() ? &*member : nullptr;
}

std::string known_facts_text(const std::vector<MemoryItem>& memories) {
  std::string text;
  for (std::size_t i = 0; i < memories.size(); ++i) {
    text += (i == 0 ? "- " : "\n- ") + memories[i].text;
  }
  return text;
}

// The reply as JSON, or the failure a user reads. A body that breaks off is a reply that
// could not be received, like one that never came.
Result<nlohmann::json> read_reply(net::HttpResponse& response) {
  net::HttpResult<std::string> body = response.read_all(max_extraction_reply_bytes);
  if (!body) {
    return fail(glm::connection_error_text(body.error()));
  }
  // read_all does not fail at the limit; it stops after the piece that passes it and returns what
  // it has. A size above the limit is therefore the sign of a reply that is too large, and exactly
  // 8 MiB is still accepted.
  if (body->size() > max_extraction_reply_bytes) {
    return fail("error decoding response body: the reply is larger than 8 MiB");
  }
  Result<nlohmann::json> reply = json::read_text<nlohmann::json>(*body);
  if (!reply) {
    return fail("error decoding response body: " + reply.error());
  }
  return reply;
}

} // namespace

std::optional<std::string> transcript_line(const nlohmann::json& message) {
  if (!message.is_object()) {
    return std::nullopt;
  }
  const nlohmann::json* role = string_member(message, "role");
  if (!role || (*role != "user" && *role != "assistant")) {
    return std::nullopt;
  }
  const nlohmann::json* text = string_member(message, "content");
  // "text" is tried when "content" is missing or not a string. An empty "content" is a string, so
  // such a message gives no line even if it has a "text".
  if (!text) {
    text = string_member(message, "text");
  }
  if (!text) {
    return std::nullopt;
  }
  std::string trimmed = text::trim(text->get_ref<const std::string&>());
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return role->get<std::string>() + ": " + trimmed;
}

std::string conversation_transcript(const std::vector<nlohmann::json>& messages) {
  std::string transcript;
  // Tracks whether a line was written, not the position, so skipped messages leave no blank lines,
  // not even at the start.
  bool first = true;
  for (const nlohmann::json& message : messages) {
    if (std::optional<std::string> line = transcript_line(message)) {
      if (!first) {
        transcript += '\n';
      }
      transcript += *line;
      first = false;
    }
  }
  return transcript;
}

nlohmann::json extraction_request_body(const std::vector<MemoryItem>& memories,
                                       std::string_view transcript) {
  const std::string user_content =
      "Already known (do not repeat these):\n" + known_facts_text(memories) +
      "\n\nConversation:\n" + std::string(transcript) + "\n\nJSON array of new facts to remember:";
  return glm::one_shot_body(memory_extraction_model, memory_extraction_prompt, user_content);
}

std::vector<std::string> parse_fact_list(std::string_view text) {
  // Allows for prose or a code fence around the array. Brackets in that prose widen the span:
  // 'Facts [new]: ["A"]' gives '[new]: ["A"]', which is not JSON, so the result is empty.
  const std::size_t open = text.find('[');
  const std::size_t close = text.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return {};
  }
  const std::string_view span = text.substr(open, close - open + 1);
  const std::optional<nlohmann::json> list = json::parse_json(span);
  if (!list || !list->is_array()) {
    return {};
  }
  std::vector<std::string> facts;
  for (const nlohmann::json& element : *list) {
    if (!element.is_string()) {
      continue;
    }
    std::string fact = text::trim(element.get_ref<const std::string&>());
    // The limit counts bytes after trimming, not letters: 120 letters of two bytes each just fit.
    if (!fact.empty() && fact.size() <= max_fact_bytes) {
      facts.push_back(std::move(fact));
    }
  }
  return facts;
}

std::vector<std::string> unknown_facts(const std::vector<std::string>& facts,
                                       const std::vector<MemoryItem>& memories) {
  std::vector<std::string> known;
  known.reserve(memories.size());
  for (const MemoryItem& memory : memories) {
    known.push_back(text::to_lower_full(memory.text));
  }
  std::vector<std::string> kept;
  for (const std::string& fact : facts) {
    // The limit applies to facts kept, not facts looked at: of 10 facts with 3 already known, 7
    // are returned.
    if (kept.size() == max_extracted_facts) {
      break;
    }
    if (std::find(known.begin(), known.end(), text::to_lower_full(fact)) == known.end()) {
      kept.push_back(fact);
    }
  }
  return kept;
}

ExtractionServices default_extraction_services() {
  ExtractionServices services;
  services.record_ai_usage = [](const std::string& model, std::uint64_t input,
                                std::uint64_t output) { record_ai_usage(model, input, output); };
  services.http_options.connect_timeout = net::kDefaultConnectTimeout;
  services.http_options.read_timeout = net::kDefaultReadTimeout;
  return services;
}

Result<std::vector<std::string>> extract_memories(const AppHandle& app,
                                                  const std::vector<nlohmann::json>& messages,
                                                  const ExtractionServices& services) {
  // A key that cannot be read and a key that was never stored are separate failures. Both come
  // before the transcript, so they are reported even for a conversation without usable text.
  Result<std::optional<std::string>> key = scaleway_key();
  if (!key) {
    return key.failure();
  }
  if (!*key) {
    return fail("No API key stored");
  }
  const net::HttpClient client = net::HttpClient::create_or_default(services.http_options);

  const std::string transcript = conversation_transcript(messages);
  // Nothing to ask about, so neither the memory file nor the network is touched.
  if (transcript.empty()) {
    return std::vector<std::string>{};
  }
  Result<std::vector<MemoryItem>> memories = load_memories(app);
  // Without the stored facts, neither the request nor the filter could leave out known ones, so
  // the request is not sent.
  if (!memories) {
    return memories.failure();
  }

  Result<net::HttpResponse> response =
      glm::post_chat_completion(client, **key, extraction_request_body(*memories, transcript));
  if (!response) {
    return response.failure();
  }
  // The body of a failed answer is not read; the user sees the status, as in "extraction failed
  // (429 Too Many Requests)".
  if (!response->is_success()) {
    return fail("extraction failed (" + net::status_text(response->status()) + ")");
  }
  Result<nlohmann::json> reply = read_reply(*response);
  if (!reply) {
    return reply.failure();
  }
  // Tokens are paid for whatever the reply says, so they are counted before it is read.
  if (const auto counts = glm::parse_usage(*reply); counts && services.record_ai_usage) {
    services.record_ai_usage(memory_extraction_model, counts->prompt_tokens,
                             counts->completion_tokens);
  }
  const std::vector<std::string> facts =
      parse_fact_list(glm::visible_text(glm::reply_content(*reply)));
  return unknown_facts(facts, *memories);
}

CommandAnswer extract_memories_command(const CommandArgs& args, CommandEnv& env) {
  Result<std::vector<std::string>> facts =
      extract_memories(*env.app, args.messages("messages"), default_extraction_services());
  if (!facts) {
    return facts.failure();
  }
  return json::encode(*facts);
}

} // namespace quenbrix
