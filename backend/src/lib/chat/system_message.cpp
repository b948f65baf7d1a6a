/*
 * Builds the blocks of text that make up a system message and joins them. Each block function
 * trims its settings or stored texts and gives none when nothing usable is left, so blank input
 * adds no heading. join_system_blocks then puts the present blocks in a fixed order; the project
 * block comes ready-made from the caller.
 */
#include "chat/system_message.h"

#include <filesystem>

#include "text/unicode_text.h"

namespace quenbrix::chat {

// The model reads the tool names and the limits as plain text, so a renamed tool needs the same
// change here.
const std::string_view workspace_note =
    "You have a file workspace: a folder on the user's computer you can read from and write to "
    "with the list_workspace_files, read_workspace_file, and write_workspace_file tools (paths "
    "are relative to that folder). Use it when the user asks you to read their files or save "
    "something (e.g. a report). The user is asked to confirm before any file is written, and you "
    "cannot delete files.";

std::optional<std::string> personal_context_block(const AppSettings& settings) {
  const std::string about_you = text::trim(settings.about_you);
  const std::string instructions = text::trim(settings.custom_instructions);
  std::string block;
  if (!about_you.empty()) {
    block = "Here is context the user shared about themselves. Use it to personalize your "
            "responses when relevant:\n" +
            about_you;
  }
  if (!instructions.empty()) {
    // The separator is added when both parts exist, so instructions alone start the block without
    // leading blank lines.
    if (!block.empty()) {
      block += "\n\n";
    }
    block += "The user has provided the following instructions for how you should respond. "
             "Follow them unless they conflict with safety:\n" +
             instructions;
  }
  if (block.empty()) {
    return std::nullopt;
  }
  return block;
}

std::vector<std::string> memory_texts(const std::vector<MemoryItem>& memories) {
  std::vector<std::string> texts;
  for (const MemoryItem& memory : memories) {
    std::string trimmed = text::trim(memory.text);
    if (!trimmed.empty()) {
      texts.push_back(std::move(trimmed));
    }
  }
  return texts;
}

std::optional<std::string> memories_block(const std::vector<MemoryItem>& memories) {
  const std::vector<std::string> texts = memory_texts(memories);
  if (texts.empty()) {
    return std::nullopt;
  }
  std::string block = "Here are things you remember about the user from past conversations. Use "
                      "them when relevant, but don't bring them up unprompted:\n";
  for (const std::string& text : texts) {
    block += "- " + text + "\n";
  }
  return block;
}

std::optional<std::string> workspace_folder(const AppSettings& settings) {
  std::string folder = text::trim(settings.workspace_dir);
  if (folder.empty()) {
    return std::nullopt;
  }
  // With an error code, a path that cannot be examined counts as no folder instead of throwing.
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::path(folder), error)) {
    return std::nullopt;
  }
  return folder;
}

std::optional<std::string> join_system_blocks(const SystemBlocks& blocks) {
  std::string joined;
  bool any = false;
  // Pointers avoid copying the blocks, and the list order is the order in the message: personal
  // and workspace alone give "P\n\nW".
  for (const std::optional<std::string>* block :
       {&blocks.personal, &blocks.memories, &blocks.project, &blocks.workspace}) {
    if (!block->has_value()) {
      continue;
    }
    // The flag, not the length of the joined text, records an earlier block, so a present but
    // empty one still counts.
    if (any) {
      joined += "\n\n";
    }
    joined += **block;
    any = true;
  }
  if (!any) {
    return std::nullopt;
  }
  return joined;
}

} // namespace quenbrix::chat
