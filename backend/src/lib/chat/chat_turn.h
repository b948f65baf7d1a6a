#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cancel/cancellations.h"
#include "chat/chat_services.h"
#include "core/result.h"
#include "host/app_handle.h"
#include "host/channel.h"
#include "net/http_client.h"
#include "settings/app_settings.h"

// One chat turn: the engine's system message, the choice of model, and the streamed answer.
namespace quenbrix::chat {

inline constexpr const char* default_model = "glm-5.2";
inline constexpr const char* vision_model = "mistral-small-3.1-24b-instruct-2503";
inline constexpr const char* vision_model_label =
    "Mistral (vision) \xE2\x80\x94 this reply involves images";
inline constexpr const char* empty_answer_error =
    "I ran into trouble writing up the answer \xE2\x80\x94 please try asking again.";
inline constexpr const char* cut_off_note =
    "\n\n_(Answer cut off at the length limit \xE2\x80\x94 ask me to continue.)_";
inline constexpr const char* exhausted_pass_prompt =
    "You have used all available web searches for this turn. Using ONLY what you already found, "
    "give your best final answer now. Be upfront about anything you could not retrieve or "
    "verify, and say what I could do next (for example, ask you to keep searching in a "
    "follow-up message). Do not call any tools.";

// True when some message's content is a list holding a part of type "image_url".
bool has_image_part(const std::vector<nlohmann::json>& messages);

// The engine's system message text (personal context, memories, project, workspace note), or
// none when there is nothing to say; fails only when the memories cannot be read.
// `workspace` is the turn's workspace folder, whose note goes with the workspace tools.
Result<std::optional<std::string>> engine_system_text(const AppHandle& app,
                                                      const AppSettings& settings,
                                                      const std::optional<std::string>& project_id,
                                                      const std::optional<std::string>& workspace,
                                                      const ChatServices& services);

// What a turn holds while it runs.
struct ChatTurn {
  AppHandle& app;
  const AppSettings& settings;
  const ChatServices& services;
  std::string api_key;
  ChannelPtr channel;
  CancelFlag cancel;
  // One client for every request of the turn.
  net::HttpClient client;
  // The messages sent to the model; grows during the turn.
  std::vector<nlohmann::json> history;
  std::string model = default_model;
};

// The streamed answers without tools that end a turn.
enum class AnswerPass {
  no_tools,  // no tool is offered
  forced,    // a round left nothing to show and no tool call
  exhausted, // every round was used
};

// Runs the pass and ends the turn: `Done` after the answer, after the empty-answer `Error`,
// or on a stop; the pass's failure text (already sent as an `Error`) otherwise.
Status run_answer_pass(ChatTurn& turn, AnswerPass pass);

// The turn behind `send_chat`. `api_key` is the trimmed, non-empty key.
Status run_chat_turn(AppHandle& app, const AppSettings& settings, const std::string& api_key,
                     std::vector<nlohmann::json> messages,
                     const std::optional<std::string>& project_id,
                     const std::optional<std::string>& conversation_id, const ChannelPtr& channel,
                     const CancelFlag& cancel, bool web_search, const ChatServices& services);

} // namespace quenbrix::chat
