#pragma once

#include <filesystem>
#include <string>

#include "command/command_body.h"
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
// new folder when it is another one. A folder not given by its full path is refused. A
// move that cannot be made whole (a name taken in the new folder, a folder that cannot be
// written, a step that fails) leaves both folders and the setting as they were, and says
// why.
Status set_history_settings(const AppHandle& app, const HistorySettings& sent);

// Shows the history folder (created when missing) in the file manager.
Status reveal_history_dir(AppHandle& app);

// Whether two history folder paths name one folder: equal component by component (repeated
// and trailing separators and "." components aside), or one folder on disk.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

CommandAnswer get_history_settings_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer set_history_settings_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer reveal_history_dir_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix

template <> struct quenbrix::json::RecordTraits<quenbrix::HistorySettings> {
  static const RecordSchema<HistorySettings>& schema();
};
