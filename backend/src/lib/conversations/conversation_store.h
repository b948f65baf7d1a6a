#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "host/app_handle.h"

// Where the saved conversations live. The history folder may be one the user also keeps
// other files in: the store changes, moves and deletes only files it recognises as its own
// by their form (owned_files.h), never by their name alone.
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

// Whether a file id would name the index ("index" in any letter case).
bool names_index(std::string_view file_id);

// Serializes every change of one history folder's files within this process.
std::unique_lock<std::mutex> lock_history(const std::filesystem::path& folder);

// Held shared by every command that works in the history folder the settings name, from
// reading the settings to its last file change, and held alone while the folder changes
// (the move and the settings change together): a save never lands in a folder that is
// being left. Taken before the settings' and the folder's locks.
std::shared_lock<std::shared_mutex> share_history_location();
std::unique_lock<std::shared_mutex> hold_history_location();
// The commands waiting for one of those two locks now: a step of a move held still can
// tell that a save has reached its wait, rather than guess from the time.
std::size_t history_location_waiters();

// The part of an entry name before ".json", when the name ends in exactly that and has a
// non-empty stem (".json" alone names no conversation).
std::optional<std::string> json_stem(std::string_view name);

} // namespace quenbrix
