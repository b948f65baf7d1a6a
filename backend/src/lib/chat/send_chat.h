#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cancel/cancellations.h"
#include "chat/chat_services.h"
#include "command/command_body.h"
#include "core/result.h"
#include "host/app_handle.h"
#include "host/channel.h"

namespace quenbrix::chat {

inline constexpr const char* no_key_text =
    "No Scaleway key yet \xE2\x80\x94 add one in Settings \xE2\x86\x92 Scaleway API key to start "
    "chatting.";

struct SendChatRequest {
  std::vector<nlohmann::json> messages;
  bool web_search = false;
  std::optional<std::string> project_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> request_id;
  ChannelPtr channel;
};

// Checks the key, registers the request for `cancel_request`, loads the settings and runs the
// turn; returns once the turn is over, with its failure text when it failed.
Status send_chat(AppHandle& app, Cancellations& cancellations, SendChatRequest request,
                 const ChatServices& services);

// The command body: null when the turn ended normally (a stop included), else the failure.
CommandAnswer send_chat_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix::chat
