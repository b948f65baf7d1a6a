#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/channel.h"
#include "chat/streamed_pass.h"
#include "net/http_client.h"
#include "json/strict_reader.h"

// Condensing a long conversation into a summary the model wrote, kept per conversation so
// that later turns start from it.
namespace quenbrix::chat {

struct Compaction {
  // Covers every conversation message before `up_to`; empty when there is none.
  std::string recap;
  // Position in the conversation (the messages after the leading system ones) of the first
  // message still sent unchanged.
  std::uint64_t up_to = 0;
};

inline constexpr std::uint64_t compaction_token_threshold = 24000;
inline constexpr std::size_t compaction_min_messages = 10;
inline constexpr std::size_t compaction_kept_messages = 8;
inline constexpr std::uint64_t tokens_per_image = 1200;
inline constexpr const char* summary_model = "glm-5.2";
inline constexpr const char* condensing_status =
    "\xF0\x9F\xA7\xA0 Condensing earlier messages\xE2\x80\xA6";
inline constexpr const char* summary_message_prefix =
    "Summary of the earlier conversation (condensed to save context):\n";
extern const char* const condensing_prompt;

// The stored compaction, or the empty one when there is none that can be read.
Compaction load_compaction(const AppHandle& app, const std::string& conversation_id);
// {"recap":…,"up_to":…} through write_atomic; a failure is ignored.
void save_compaction(const AppHandle& app, const std::string& conversation_id,
                     const Compaction& compaction);

// Bytes of text / 4, plus 1200 per image part.
std::uint64_t estimate_tokens(const std::vector<nlohmann::json>& messages);

// The system messages, the summary message when the recap says something, then the
// conversation from `up_to` on. `up_to` must not lie beyond the conversation's end.
std::vector<nlohmann::json> apply_compaction(const std::vector<nlohmann::json>& system,
                                             const Compaction& compaction,
                                             const std::vector<nlohmann::json>& conversation);

// The leading run of system messages and everything after it.
struct SplitMessages {
  std::vector<nlohmann::json> system;
  std::vector<nlohmann::json> conversation;
};
SplitMessages split_system_messages(std::vector<nlohmann::json> messages);

// The request messages a turn goes on with: the stored summary applied, and the older
// messages condensed once more when the request has grown large. Never fails: every failure
// of condensing leaves the messages as they would have been sent without it.
std::vector<nlohmann::json> compact_conversation(const net::HttpClient& client,
                                                 const std::string& api_key, const AppHandle& app,
                                                 Channel* channel, bool save_history,
                                                 const std::optional<std::string>& conversation_id,
                                                 std::vector<nlohmann::json> messages,
                                                 const UsageRecorder& record_usage);

} // namespace quenbrix::chat

template <> struct quenbrix::json::RecordTraits<quenbrix::chat::Compaction> {
  static const RecordSchema<chat::Compaction>& schema();
};
