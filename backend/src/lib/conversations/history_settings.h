#pragma once

#include <filesystem>
#include <string>

#include "commands/dispatcher.h"
#include "json/strict_reader.h"

namespace quenbrix {

// The history section of the settings page; stored as `save_history` and `history_dir` of
// AppSettings.
struct HistorySettings {
  bool save_history = true;
  std::string dir;
};

Result<HistorySettings> get_history_settings(const AppHandle& app);

// Stores the switch and the trimmed folder, first moving the saved conversations into the
// new folder when it is another one.
Status set_history_settings(const AppHandle& app, const HistorySettings& sent);

// Shows the history folder (created when missing) in the file manager.
Status reveal_history_dir(AppHandle& app);

// Whether two history folder paths name one folder: equal component by component (repeated
// and trailing separators and "." components aside), or one folder on disk.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Moves one file: a rename, else a copy and a delete of the source. Failures leave the
// source in place and are not reported.
void move_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Moves the store's own files (index, conversation files, asset files) from one history
// folder to another; everything else stays.
void move_history(const std::filesystem::path& from, const std::filesystem::path& to);

CommandAnswer get_history_settings_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer set_history_settings_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer reveal_history_dir_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix

template <> struct quenbrix::json::RecordTraits<quenbrix::HistorySettings> {
  static const RecordSchema<HistorySettings>& schema();
};
