#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "conversations/conversation_records.h"
#include "core/result.h"

// Which files of a history folder are the store's own. The folder may be one the user keeps
// other files in, and copies of a conversation under other names (a backup, a sync tool's
// conflict copy) are not conversations of their own: a conversation file is the store's
// when it is a regular file (a link is not followed) that reads as a whole conversation
// whose id names that very file, or when the store's index names it.
namespace quenbrix {

// The head of "{stem}.json" when the file is a conversation of the store's own by its form.
std::optional<ConversationHeader> read_own_header(const std::filesystem::path& folder,
                                                  std::string_view stem);

// Whether the conversation `id` may be written to "{file_id}.json": nothing stands there, or
// the file holds this conversation. Otherwise the failure says what holds the name:
// "another conversation is stored under the file name {file_id}.json", or that the file is
// not a saved conversation.
Status check_conversation_file_free(const std::filesystem::path& folder, std::string_view file_id,
                                    std::string_view id);

} // namespace quenbrix
