/*
 * Reads and changes the history settings, and moves the saved conversations when their folder
 * changes. A change moves the files first, then saves the settings, and cleans up the old folder
 * last, so a failed save can still send the files back. The command functions at the end wrap this
 * for the page and answer null where there is nothing to return.
 */
#include "conversations/history_settings.h"

#include <optional>

#include "conversations/conversation_store.h"
#include "conversations/history_move.h"
#include "settings/app_settings.h"
#include "text/unicode_text.h"

namespace quenbrix {

namespace fs = std::filesystem;

const json::RecordSchema<HistorySettings>& json::RecordTraits<HistorySettings>::schema() {
  static const RecordSchema<HistorySettings> schema{
      "HistorySettings",
      {
          field("save_history", &HistorySettings::save_history),
          field("dir", &HistorySettings::dir),
      }};
  return schema;
}

Result<HistorySettings> get_history_settings(const AppHandle& app) {
  Result<AppSettings> settings = load_settings(app);
  if (!settings) {
    return settings.failure();
  }
  return HistorySettings{settings->save_history, settings->history_dir};
}

namespace {

// Path iteration gives an empty component for a trailing slash, so "/a/b/", "/a/./b" and "/a/b"
// all become "/", "a", "b". A ".." is kept, because where it leads depends on links.
std::vector<std::string> significant_components(const fs::path& path) {
  std::vector<std::string> components;
  for (const fs::path& component : path) {
    const std::string text = component.string();
    // A root directory component is kept, so "/a" and "a" stay apart.
    if (text.empty() || text == ".") {
      continue;
    }
    components.push_back(text);
  }
  return components;
}

} // namespace

bool same_folder(const fs::path& a, const fs::path& b) {
  if (significant_components(a) == significant_components(b)) {
    return true;
  }
  // One folder under two names ("..", a link, a case-blind file system): moving it onto
  // itself would at best do nothing, so it counts as the same.
  std::error_code error;
  // Folders that cannot be compared count as different.
  return fs::equivalent(a, b, error) && !error;
}

Status set_history_settings(const AppHandle& app, const HistorySettings& sent) {
  // No command works in either folder until the files and the setting agree again.
  const std::unique_lock location = hold_history_location();
  // Held from the load to the save, so a change made under the same lock cannot fall between the
  // two and be lost.
  Result<std::unique_lock<std::mutex>> settings_lock = lock_settings(app);
  if (!settings_lock) {
    return settings_lock.failure();
  }
  Result<AppSettings> settings = load_settings(app);
  if (!settings) {
    return settings.failure();
  }
  // Worked out before the sent values replace the stored ones below. The same object is saved
  // later, which leaves the other settings as they were loaded.
  Result<fs::path> old_folder = conversations_dir(app, settings->history_dir);
  if (!old_folder) {
    return old_folder.failure();
  }
  settings->save_history = sent.save_history;
  // A folder of blanks becomes empty, passes the check below and stands for the default folder.
  settings->history_dir = text::trim(sent.dir);
  // A relative folder would name another one for every folder the program starts from.
  if (!settings->history_dir.empty() && !fs::path(settings->history_dir).is_absolute()) {
    return fail("the history folder must be given by its full path, starting with \"/\"");
  }
  Result<fs::path> new_folder = conversations_dir(app, settings->history_dir);
  if (!new_folder) {
    return new_folder.failure();
  }
  std::optional<HistoryMove> move;
  // Both folders exist by now, as the comparison and the write probe in plan() need.
  if (!same_folder(*old_folder, *new_folder)) {
    Result<HistoryMove> planned = HistoryMove::plan(*old_folder, *new_folder);
    if (!planned) {
      return planned.failure();
    }
    // run() has already put back what it moved when it fails, so no undo() is needed here.
    if (Status moved = planned->run(); !moved) {
      return moved;
    }
    // Kept beyond this block because it carries the record of moved files that undo() works from.
    move.emplace(std::move(planned).value());
  }
  if (Status saved = save_settings(app, *settings); !saved) {
    // undo() adds the names of files that could not go back, or nothing, to the save's error.
    return move ? fail(saved.error() + move->undo()) : saved;
  }
  // Only after the save: finish() may delete the old index, which undo() could not restore.
  if (move) {
    move->finish();
  }
  return {};
}

Status reveal_history_dir(AppHandle& app) {
  // This creates a missing folder, so there is one to open even before the first conversation is
  // saved.
  Result<fs::path> folder = current_conversations_dir(app);
  if (!folder) {
    return folder.failure();
  }
  return app.opener().open_path(text::decode_utf8_lossy(folder->string()));
}

CommandAnswer get_history_settings_command(const CommandArgs&, CommandEnv& env) {
  Result<HistorySettings> settings = get_history_settings(*env.app);
  if (!settings) {
    return settings.failure();
  }
  return json::encode(*settings);
}

CommandAnswer set_history_settings_command(const CommandArgs& args, CommandEnv& env) {
  if (Status stored = set_history_settings(*env.app, args.record<HistorySettings>("settings"));
      !stored) {
    return stored.failure();
  }
  return json::OrderedJson(nullptr);
}

CommandAnswer reveal_history_dir_command(const CommandArgs&, CommandEnv& env) {
  if (Status shown = reveal_history_dir(*env.app); !shown) {
    return shown.failure();
  }
  return json::OrderedJson(nullptr);
}

} // namespace quenbrix
