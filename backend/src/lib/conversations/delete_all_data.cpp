#include "conversations/delete_all_data.h"

#include "conversations/conversation_assets.h"
#include "conversations/conversation_index.h"
#include "conversations/conversation_store.h"
#include "memories/memories.h"
#include "settings/app_settings.h"
#include "storage/data_dir.h"
#include "storage/path_locks.h"

namespace quenbrix {

namespace fs = std::filesystem;

namespace {

// The memories store keeps a file it could not read as "memories.json.unreadable" (then
// "-2", "-3", ...) rather than overwrite it; those copies hold the user's facts too.
void remove_set_aside_copies(const fs::path& memories) {
  const std::string base = memories.filename().string() + ".unreadable";
  std::error_code error;
  for (fs::directory_iterator it(memories.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    const bool numbered =
        name.size() > base.size() + 1 && name.compare(0, base.size(), base) == 0 &&
        name[base.size()] == '-' &&
        name.find_first_not_of("0123456789", base.size() + 1) == std::string::npos;
    if (name == base || numbered) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

} // namespace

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
  if (Result<fs::path> memories = memories_path(app)) {
    // The memories store changes its file under this lock; a removal inside it cannot be
    // undone by a change that had already read the old list.
    const std::unique_lock lock = lock_store(*memories);
    fs::remove(*memories, ignored);
    remove_set_aside_copies(*memories);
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
