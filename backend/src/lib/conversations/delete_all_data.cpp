#include "conversations/delete_all_data.h"

#include "conversations/conversation_assets.h"
#include "conversations/conversation_store.h"
#include "settings/app_settings.h"
#include "storage/data_dir.h"
#include "storage/path_locks.h"

namespace quenbrix {

namespace fs = std::filesystem;

Status delete_all_data(const AppHandle& app) {
  Result<fs::path> folder = current_conversations_dir(app);
  if (!folder) {
    return folder.failure();
  }
  {
    const std::unique_lock lock = lock_history(*folder);
    std::error_code ignored;
    for (const fs::path& file : stored_conversation_files(*folder)) {
      fs::remove(file, ignored);
    }
    for (const fs::path& asset : stored_asset_files(*folder)) {
      fs::remove(asset, ignored);
    }
    // Only an emptied folder goes; one that holds anything else stays.
    fs::remove(*folder / kAssetsFolderName, ignored);
  }
  Result<fs::path> data = app_data_dir(app);
  if (!data) {
    return data.failure();
  }
  std::error_code ignored;
  fs::remove_all(*data / "compactions", ignored);
  fs::remove_all(*data / "projects", ignored);
  {
    // The memories store serializes its changes on this lock; a removal inside it cannot be
    // undone by a write that had already read the old list.
    const fs::path memories = *data / "memories.json";
    const std::unique_lock lock = lock_store(memories);
    fs::remove(memories, ignored);
  }
  return update_settings(app, [](AppSettings& current) -> Status {
    current.about_you.clear();
    current.custom_instructions.clear();
    return {};
  });
}

CommandAnswer delete_all_data_command(const CommandArgs&, CommandEnv& env) {
  if (Status deleted = delete_all_data(*env.app); !deleted) {
    return deleted.failure();
  }
  return json::OrderedJson(nullptr);
}

} // namespace quenbrix
