#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/streamed_pass.h"
#include "host/app_handle.h"
#include "host/channel.h"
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
  // The conversation whose summary it is. Two ids can give one file name (c.1 and c1), so
  // the file says whose it is; files written before it did have none.
  std::optional<std::string> conversation_id = std::nullopt;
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

// The stored compaction, or the empty one when there is none that can be read or the file
// holds another conversation's summary.
Compaction load_compaction(const AppHandle& app, const std::string& conversation_id);
// {"recap":…,"up_to":…,"conversation_id":…} through write_atomic, unless the file holds
// another conversation's summary; a failure is ignored.
void save_compaction(const AppHandle& app, const std::string& conversation_id,
                     const Compaction& compaction);
// Removes the conversation's compaction file, unless it names another conversation. A file
// without a name is removed: the caller knows the file name is this conversation's.
void remove_compaction(const AppHandle& app, const std::string& conversation_id);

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
