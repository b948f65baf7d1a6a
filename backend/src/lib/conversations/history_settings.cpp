#include "conversations/history_settings.h"

#include "conversations/conversation_assets.h"
#include "conversations/conversation_index.h"
#include "conversations/conversation_store.h"
#include "settings/app_settings.h"
#include "storage/atomic_write.h"
#include "storage/data_dir.h"
#include "storage/text_file.h"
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
  return fs::equivalent(a, b, error) && !error;
}

void move_file(const fs::path& source, const fs::path& target) {
  std::error_code error;
  if (fs::equivalent(source, target, error) && !error) {
    return;
  }
  error.clear();
  fs::rename(source, target, error);
  if (!error) {
    return;
  }
  // Another volume: copy through a temporary sibling so that a failed copy never leaves a
  // cut-off file in place of one that was whole.
  Result<std::string> bytes = read_file_bytes(source);
  if (!bytes || !write_atomic(target, *bytes)) {
    return;
  }
  fs::remove(source, error);
}

void move_history(const fs::path& from, const fs::path& to) {
  for (const fs::path& file : stored_conversation_files(from)) {
    move_file(file, to / file.filename());
  }
  std::error_code error;
  const fs::path old_assets = from / kAssetsFolderName;
  if (!fs::is_directory(old_assets, error)) {
    return;
  }
  const fs::path new_assets = to / kAssetsFolderName;
  if (create_folder(new_assets)) {
    for (const fs::path& asset : stored_asset_files(from)) {
      move_file(asset, new_assets / asset.filename());
    }
  }
  // Only an emptied folder goes; one that holds anything else stays.
  fs::remove(old_assets, error);
}

Status set_history_settings(const AppHandle& app, const HistorySettings& sent) {
  return update_settings(app, [&](AppSettings& settings) -> Status {
    Result<fs::path> old_folder = conversations_dir(app, settings.history_dir);
    if (!old_folder) {
      return old_folder.failure();
    }
    settings.save_history = sent.save_history;
    settings.history_dir = text::trim(sent.dir);
    Result<fs::path> new_folder = conversations_dir(app, settings.history_dir);
    if (!new_folder) {
      return new_folder.failure();
    }
    if (!same_folder(*old_folder, *new_folder)) {
      const std::unique_lock lock = lock_history(*old_folder);
      move_history(*old_folder, *new_folder);
    }
    return {};
  });
}

Status reveal_history_dir(AppHandle& app) {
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
