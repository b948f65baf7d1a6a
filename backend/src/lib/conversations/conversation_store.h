#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "core/result.h"

// Where the saved conversations live. The history folder may be one the user also keeps
// other files in, so moving and deleting pick out the store's own entries the way the
// listing does (stored_conversation_files) rather than by extension alone.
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

} // namespace quenbrix
