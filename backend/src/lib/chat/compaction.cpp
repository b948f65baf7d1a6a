/*
 * Shrinks a long chat request by replacing older messages with a summary written by the model, and
 * keeps that summary on disk per conversation. A turn enters through `compact_conversation`, which
 * splits off the leading system messages, loads the stored summary and builds the request from it.
 * When the result is still large, the older messages and the previous recap become one transcript
 * for the model, and its answer replaces the stored summary. Positions are counted in the
 * conversation without its leading system messages, so a saved `up_to` stays valid when those
 * change. Saving and removing lock the file's path first.
 */
#include "chat/compaction.h"

#include "chat/compaction_path.h"
#include "chat_events/stream_event.h"
#include "glm/completion_client.h"
#include "glm/token_counts.h"
#include "glm/visible_text.h"
#include "storage/atomic_write.h"
#include "storage/path_locks.h"
#include "storage/text_file.h"
#include "text/unicode_text.h"
#include "json/depth_limit.h"
#include "json/json_writer.h"

const quenbrix::json::RecordSchema<quenbrix::chat::Compaction>&
quenbrix::json::RecordTraits<quenbrix::chat::Compaction>::schema() {
  // Being static, the schema is built once, on the first call, and outlives the returned
  // reference. The quoted names are the keys in the stored files, so changing one stops it
  // matching files already on disk.
  static const RecordSchema<chat::Compaction> schema{
      "Compaction",
      {
          field("recap", &chat::Compaction::recap),
          field("up_to", &chat::Compaction::up_to),
          field("conversation_id", &chat::Compaction::conversation_id),
      }};
  return schema;
}

namespace quenbrix::chat {

const char* const condensing_prompt =
    "Summarize the earlier part of this conversation into a compact brief the assistant can "
    "rely on to continue seamlessly. Capture what the user wants, the key facts, decisions, and "
    "preferences stated, and any open threads. If a prior summary is included, merge it in. Be "
    "faithful and concise, use short bullet points, and omit pleasantries. Do NOT answer or "
    "continue the conversation \xE2\x80\x94 only summarize.";

namespace {

// A summary reply larger than this is no summary we could send; it is dropped.
constexpr std::size_t max_summary_reply_bytes = std::size_t{8} << 20;

bool is_system_message(const nlohmann::json& message) {
  return glm::has_text_member(message, "role", "system");
}

// A missing or non-text role gives the empty text, so such a message still enters the transcript,
// as ": hello".
std::string role_of(const nlohmann::json& message) {
  if (message.is_object()) {
    const auto role = message.find("role");
    if (role != message.end() && role->is_string()) {
      return role->get<std::string>();
    }
  }
  return {};
}

// The summary the model wrote, or the empty text when there is none to use.
std::string request_summary(const net::HttpClient& client, const std::string& api_key,
                            const std::string& transcript, const UsageRecorder& record_usage) {
  const nlohmann::json body = glm::one_shot_body(summary_model, condensing_prompt, transcript);

  Result<net::HttpResponse> response = glm::post_chat_completion(client, api_key, body);
  // A failed request, an error status, an oversized body and bad JSON all end as the empty text,
  // which the caller takes as a sign to keep its request unchanged.
  if (!response || !response->is_success()) {
    return {};
  }
  auto bytes = response->read_all(max_summary_reply_bytes);
  if (!bytes || bytes.value().size() > max_summary_reply_bytes) {
    return {};
  }
  const std::optional<nlohmann::json> reply = json::parse_json(bytes.value());
  if (!reply) {
    return {};
  }
  // Usage is recorded before the text is looked at, so a reply with a blank summary still counts
  // the tokens it used.
  if (const auto counts = glm::parse_usage(*reply); counts && record_usage) {
    record_usage(summary_model, counts->prompt_tokens, counts->completion_tokens);
  }
  return glm::visible_text(glm::reply_content(*reply));
}

std::optional<Compaction> read_compaction_file(const std::filesystem::path& path) {
  const std::optional<std::string> text = read_utf8_file(path);
  if (!text) {
    return std::nullopt;
  }
  Result<Compaction> stored = json::read_text<Compaction>(*text);
  if (!stored) {
    return std::nullopt;
  }
  return std::move(stored).value();
}

// A file that names no conversation is taken for the one whose id is its very name, the id
// every conversation the page makes has.
bool is_summary_of(const Compaction& stored, const std::filesystem::path& path,
                   const std::string& conversation_id) {
  // With c.1 and c1 sharing c1.json, a file without a name passes for c1, whose id equals the
  // stem, and not for c.1.
  return stored.conversation_id ? *stored.conversation_id == conversation_id
                                : path.stem().string() == conversation_id;
}

} // namespace

Compaction load_compaction(const AppHandle& app, const std::string& conversation_id) {
  Result<std::filesystem::path> path = compaction_path(app, conversation_id);
  if (!path) {
    return {};
  }
  std::optional<Compaction> stored = read_compaction_file(*path);
  if (!stored || !is_summary_of(*stored, *path, conversation_id)) {
    return {};
  }
  return std::move(stored).value();
}

void save_compaction(const AppHandle& app, const std::string& conversation_id,
                     const Compaction& compaction) {
  Result<std::filesystem::path> path = compaction_path(app, conversation_id);
  if (!path) {
    return;
  }
  // The lock covers both the ownership check and the write; otherwise another holder of this lock
  // could store a different conversation's summary between the two.
  const std::unique_lock lock = lock_store(*path);
  // A file that cannot be read is no one's summary and may go.
  if (const std::optional<Compaction> stored = read_compaction_file(*path);
      stored && !is_summary_of(*stored, *path, conversation_id)) {
    return;
  }
  // The name is set on a copy because the caller's compaction may carry none, as the one built in
  // `compact_conversation` does.
  Compaction named = compaction;
  named.conversation_id = conversation_id;
  // Condensing is best effort: the turn goes on with its summary whether or not it is kept.
  (void)write_atomic(*path, json::write_record_compact(named));
}

void remove_compaction(const AppHandle& app, const std::string& conversation_id) {
  Result<std::filesystem::path> path = compaction_path(app, conversation_id);
  if (!path) {
    return;
  }
  const std::unique_lock lock = lock_store(*path);
  // Looser than the check in `save_compaction`: a file without a name goes even when its stem
  // differs from the id.
  if (const std::optional<Compaction> stored = read_compaction_file(*path);
      stored && stored->conversation_id && *stored->conversation_id != conversation_id) {
    return;
  }
  // The overload taking an error code reports a failed removal through it instead of throwing, and
  // a file that is already gone is no error.
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
}

// Reads nothing but `content`, either plain text or a list of parts; other shapes count as zero.
// For example, 4000 bytes of text and two images give 1000 + 2400 = 3400.
std::uint64_t estimate_tokens(const std::vector<nlohmann::json>& messages) {
  std::uint64_t bytes = 0;
  std::uint64_t images = 0;
  for (const nlohmann::json& message : messages) {
    if (!message.is_object()) {
      continue;
    }
    const auto content = message.find("content");
    if (content == message.end()) {
      continue;
    }
    if (content->is_string()) {
      bytes += content->get_ref<const std::string&>().size();
      continue;
    }
    if (!content->is_array()) {
      continue;
    }
    for (const nlohmann::json& part : *content) {
      if (!part.is_object()) {
        continue;
      }
      const auto text = part.find("text");
      if (text != part.end() && text->is_string()) {
        bytes += text->get_ref<const std::string&>().size();
      }
      // One test joined by "or", so a part having both the key and the type counts as one image.
      if (part.contains("image_url") || glm::has_text_member(part, "type", "image_url")) {
        ++images;
      }
    }
  }
  // Dividing the sum once loses less than dividing per message: three texts of 3 bytes give 9 / 4
  // = 2, not 0.
  return bytes / 4 + images * tokens_per_image;
}

std::vector<nlohmann::json> apply_compaction(const std::vector<nlohmann::json>& system,
                                             const Compaction& compaction,
                                             const std::vector<nlohmann::json>& conversation) {
  std::vector<nlohmann::json> request = system;
  if (!text::trim(compaction.recap).empty()) {
    request.push_back({{"role", "system"}, {"content", summary_message_prefix + compaction.recap}});
  }
  // The minimum is taken in 64 bits before narrowing, which keeps the iterator below within the
  // vector: `up_to` 50 with 12 messages gives 12, and no conversation message is added.
  const std::size_t from =
      static_cast<std::size_t>(std::min<std::uint64_t>(compaction.up_to, conversation.size()));
  request.insert(request.end(), conversation.begin() + static_cast<std::ptrdiff_t>(from),
                 conversation.end());
  return request;
}

// Stops at the first message that is not a system one. Roles system, system, user, system split
// into two and two; the late system message stays in the conversation and takes up a position
// there.
SplitMessages split_system_messages(std::vector<nlohmann::json> messages) {
  SplitMessages split;
  std::size_t first_other = 0;
  while (first_other < messages.size() && is_system_message(messages[first_other])) {
    ++first_other;
  }
  const auto boundary = messages.begin() + static_cast<std::ptrdiff_t>(first_other);
  split.system.assign(std::make_move_iterator(messages.begin()), std::make_move_iterator(boundary));
  split.conversation.assign(std::make_move_iterator(boundary),
                            std::make_move_iterator(messages.end()));
  return split;
}

std::vector<nlohmann::json> compact_conversation(const net::HttpClient& client,
                                                 const std::string& api_key, const AppHandle& app,
                                                 Channel* channel, bool save_history,
                                                 const std::optional<std::string>& conversation_id,
                                                 std::vector<nlohmann::json> messages,
                                                 const UsageRecorder& record_usage) {
  const SplitMessages split = split_system_messages(std::move(messages));
  const std::vector<nlohmann::json>& conversation = split.conversation;

  // Without a conversation id this stays empty with `up_to` 0, so the whole conversation is sent
  // or condensed from its start.
  Compaction working;
  if (conversation_id) {
    Compaction stored = load_compaction(app, *conversation_id);
    // A shorter conversation than the one the summary was made for: start afresh.
    if (stored.up_to < conversation.size()) {
      working = std::move(stored);
    }
  }
  std::vector<nlohmann::json> request = apply_compaction(split.system, working, conversation);

  // Cannot exceed the conversation's size, since a stored summary is accepted only when its
  // `up_to` is below it; the subtraction in the next test therefore never wraps around.
  const auto up_to = static_cast<std::size_t>(working.up_to);
  // Size alone is not enough: fewer than 10 messages since the last summary are sent as they are,
  // however long.
  if (estimate_tokens(request) < compaction_token_threshold ||
      conversation.size() - up_to < compaction_min_messages) {
    return request;
  }
  // At least 10 messages follow `up_to` here and 8 are kept, so each condensing moves forward by 2
  // or more. With 30 messages and `up_to` 0 the new position is 22; at 40 messages it becomes 32,
  // and messages 22 to 31 are condensed with the old recap.
  const std::size_t new_position = conversation.size() - compaction_kept_messages;

  std::vector<std::string> pieces;
  // The old recap leads the transcript because the new summary replaces it; left out, everything
  // before `up_to` would be lost to the model.
  if (!text::trim(working.recap).empty()) {
    pieces.push_back("Summary so far:\n" + working.recap);
  }
  for (std::size_t i = up_to; i < new_position; ++i) {
    const std::string text = glm::message_text(conversation[i]);
    if (!text::trim(text).empty()) {
      pieces.push_back(role_of(conversation[i]) + ": " + text);
    }
  }
  std::string transcript;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) {
      transcript += '\n';
    }
    transcript += pieces[i];
  }
  // Nothing readable to condense, so neither the status event nor the model call is made.
  if (text::trim(transcript).empty()) {
    return request;
  }

  send_event(channel, StreamEvent::status(condensing_status));
  std::string summary = request_summary(client, api_key, transcript, record_usage);
  // The request built earlier still holds the old recap and the messages after it. Nothing was
  // saved, so a later turn that passes both limits tries again.
  if (text::trim(summary).empty()) {
    return request;
  }
  const Compaction fresh{std::move(summary), new_position};
  // `save_history` governs writing alone; a summary already stored was still loaded and used
  // above.
  if (save_history && conversation_id) {
    save_compaction(app, *conversation_id, fresh);
  }
  // Built from the full conversation rather than from `request`, because the new position counts
  // from the conversation's start.
  return apply_compaction(split.system, fresh, conversation);
}

} // namespace quenbrix::chat
