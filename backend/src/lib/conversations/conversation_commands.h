#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "command/command_body.h"
#include "conversations/conversation_records.h"

namespace quenbrix {

// False, touching nothing, when history saving is off; true once the file is written.
Result<bool> save_conversation(const AppHandle& app, const Conversation& conversation);
Result<std::vector<ConversationMeta>> list_conversations(const AppHandle& app);
Result<Conversation> load_conversation(const AppHandle& app, std::string_view id);
Status delete_conversation(const AppHandle& app, std::string_view id);
// The listing and a conversation as the page receives them: compact JSON, keys in record
// order, written straight from the records.
std::string listing_text(const std::vector<ConversationMeta>& entries);
std::string conversation_text(const Conversation& conversation);

CommandAnswer save_conversation_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer list_conversations_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer load_conversation_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer delete_conversation_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix
