#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command_body.h"
#include "core/result.h"
#include "host/app_handle.h"
#include "memories/memories.h"
#include "net/http_client.h"
#include "usage/recording.h"

// Asking the model, once a conversation is over, for lasting facts about the user that are not
// remembered yet. Nothing is stored here: the page offers the facts and stores the chosen ones.
namespace quenbrix {

// The instructions of the extraction request, sent as its system message.
extern const std::string_view memory_extraction_prompt;

inline constexpr const char* memory_extraction_model = "glm-5.2";
// The most facts one extraction offers.
inline constexpr std::size_t max_extracted_facts = 8;
// A longer fact is no short fact; it is dropped.
inline constexpr std::size_t max_fact_bytes = 240;
// A reply larger than this is not read.
inline constexpr std::size_t max_extraction_reply_bytes = std::size_t{8} << 20;

// "user: ..." or "assistant: ..." for a message of those roles with a text, trimmed; none for
// any other message.
std::optional<std::string> transcript_line(const nlohmann::json& message);
// The lines of the messages that give one, joined by line feeds.
std::string conversation_transcript(const std::vector<nlohmann::json>& messages);

// The whole request: the fixed instructions, then the known facts and the transcript.
nlohmann::json extraction_request_body(const std::vector<MemoryItem>& memories,
                                       std::string_view transcript);

// The strings of the one JSON array between the reply's first "[" and last "]", trimmed;
// empty ones, longer ones and everything that is not a string are left out.
std::vector<std::string> parse_fact_list(std::string_view text);

// The facts that no stored memory already says (letter case aside), in order, at most
// `max_extracted_facts` of them.
std::vector<std::string> unknown_facts(const std::vector<std::string>& facts,
                                       const std::vector<MemoryItem>& memories);

struct ExtractionServices {
  UsageRecorder record_ai_usage;
  // 15 s to connect, 300 s of silence at most.
  net::HttpClientOptions http_options;
};

// The process's own usage ledger and time limits.
ExtractionServices default_extraction_services();

// The new facts the model finds in the conversation, or the failure text.
Result<std::vector<std::string>> extract_memories(const AppHandle& app,
                                                  const std::vector<nlohmann::json>& messages,
                                                  const ExtractionServices& services);

CommandAnswer extract_memories_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix
