#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "core/result.h"

// Where the saved conversations live. The history folder may be one the user also keeps
// other files in, so everything here that moves or deletes picks out the store's own
// entries by name and content rather than by extension alone.
namespace quenbrix {

inline constexpr const char* kIndexFileName = "index.json";
inline constexpr const char* kAssetsFolderName = "assets";

// The history folder: `history_dir` trimmed, or "conversations" in the data folder when that
// leaves nothing. Created with its parents at every call.
Result<std::filesystem::path> conversations_dir(const AppHandle& app, std::string_view history_dir);

// The history folder the stored settings name, created.
Result<std::filesystem::path> current_conversations_dir(const AppHandle& app);

// The name (without ".json") of a conversation's file: the safe id. An id whose safe form is
// "index" in any letter case is refused too, since its file would be the index itself.
Result<std::string> conversation_file_id(std::string_view id);

// The conversation's file in the history folder the settings name.
Result<std::filesystem::path> conversation_path(const AppHandle& app, std::string_view id);

// Serializes every change of one history folder's files within this process.
std::unique_lock<std::mutex> lock_history(const std::filesystem::path& folder);

// The part of an entry name before ".json", when the name ends in exactly that and has a
// non-empty stem (".json" alone names no conversation).
std::optional<std::string> json_stem(std::string_view name);

// The files directly inside the history folder that the store wrote: "index.json" and every
// regular file named by a conversation id that reads as a conversation. Unreadable folders
// give nothing.
std::vector<std::filesystem::path> stored_conversation_files(const std::filesystem::path& folder);

} // namespace quenbrix
