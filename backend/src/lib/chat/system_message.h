#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memories/memories.h"
#include "settings/app_settings.h"

// The engine's own system message, put in front of the page's messages at the start of a turn.
namespace quenbrix::chat {

// What the user shared about themselves and how they want to be answered; none when both
// texts are blank.
std::optional<std::string> personal_context_block(const AppSettings& settings);

// The memories' texts, trimmed, blank ones left out, in stored order.
std::vector<std::string> memory_texts(const std::vector<MemoryItem>& memories);

// The remembered facts, one "- {text}" line each; none when no text is left.
std::optional<std::string> memories_block(const std::vector<MemoryItem>& memories);

extern const std::string_view workspace_note;

// The workspace folder: the trimmed setting when it names a folder that exists now.
std::optional<std::string> workspace_folder(const AppSettings& settings);

struct SystemBlocks {
  std::optional<std::string> personal;
  std::optional<std::string> memories;
  std::optional<std::string> project;
  std::optional<std::string> workspace;
};

// The blocks present, joined by a blank line; none when no block is present.
std::optional<std::string> join_system_blocks(const SystemBlocks& blocks);

} // namespace quenbrix::chat
