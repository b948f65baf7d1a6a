#include "conversations/delete_all_data.h"

#include <cerrno>
#include <unistd.h>

#include "conversations/conversation_assets.h"
#include "conversations/conversation_index.h"
#include "conversations/conversation_store.h"
#include "memories/memories.h"
#include "settings/app_settings.h"
#include "storage/data_dir.h"
#include "storage/file_error.h"
#include "storage/path_locks.h"
#include "storage/unreadable_copy.h"
#include "text/unicode_text.h"

namespace quenbrix {

namespace fs = std::filesystem;

namespace {

// What could not be removed, for the one text the command answers with.
class Leftovers {
public:
  void note(const fs::path& path, const std::string& failure) {
    texts_.push_back(text::decode_utf8_lossy(path.string()) + ": " + failure);
  }
  void note(const fs::path& path, const std::error_code& error) {
    if (error && error != std::errc::no_such_file_or_directory) {
      note(path, describe_file_error(error));
    }
  }
  bool empty() const { return texts_.empty(); }
  std::string text() const {
    constexpr std::size_t kShown = 5;
    std::string text = "some data could not be deleted: ";
    for (std::size_t i = 0; i < texts_.size() && i < kShown; ++i) {
      text += (i == 0 ? "" : "; ") + texts_[i];
    }
    if (texts_.size() > kShown) {
      text += "; and " + std::to_string(texts_.size() - kShown) + " more";
    }
    return text;
  }

private:
  std::vector<std::string> texts_;
};

void remove_file(const fs::path& path, Leftovers& leftovers) {
  std::error_code error;
  fs::remove(path, error);
  leftovers.note(path, error);
}

// A whole folder of the program's own; a link in it goes as a link.
void remove_tree(const fs::path& folder, Leftovers& leftovers) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(folder, error);
  if (!fs::exists(status)) {
    return;
  }
  if (fs::is_directory(status)) {
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      remove_tree(it->path(), leftovers);
    }
    leftovers.note(folder, error);
  }
  remove_file(folder, leftovers);
}

// The copies that the memories and settings stores keep of a file they could not read hold
// the user's facts and personal texts too.
void remove_unreadable_copies(const fs::path& store_file, Leftovers& leftovers) {
  std::error_code error;
  for (fs::directory_iterator it(store_file.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    if (is_unreadable_copy_of(it->path().filename().string(), store_file.filename().string())) {
      remove_file(it->path(), leftovers);
    }
  }
}

void remove_conversations(const fs::path& folder, Leftovers& leftovers) {
  const std::unique_lock lock = lock_history(folder);
  for (const fs::path& file : stored_conversation_files(folder)) {
    remove_file(file, leftovers);
  }
  Result<FileDescriptor> assets = open_assets_folder(folder);
  if (!assets) {
    return; // a link or a file under the name is not the store's
  }
  for (const std::string& name : own_asset_names(*assets)) {
    if (::unlinkat(assets->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      leftovers.note(folder / kAssetsFolderName / name, describe_errno(errno));
    }
  }
  // Only an emptied folder goes; one that holds anything else stays.
  ::rmdir((folder / kAssetsFolderName).c_str());
}

} // namespace

Status delete_all_data(const AppHandle& app) {
  const std::shared_lock location = share_history_location();
  Result<fs::path> folder = current_conversations_dir(app);
  if (!folder) {
    return folder.failure();
  }
  Leftovers leftovers;
  remove_conversations(*folder, leftovers);
  Result<fs::path> data = app_data_dir(app);
  if (!data) {
    return data.failure();
  }
  remove_tree(*data / "compactions", leftovers);
  remove_tree(*data / "projects", leftovers);
  if (Result<fs::path> memories = memories_path(app)) {
    // The memories store changes its file under this lock; a removal inside it cannot be
    // undone by a change that had already read the old list.
    const std::unique_lock lock = lock_store(*memories);
    remove_file(*memories, leftovers);
    remove_unreadable_copies(*memories, leftovers);
  }
  if (Result<fs::path> settings = settings_path(app)) {
    remove_unreadable_copies(*settings, leftovers);
  }
  if (Status cleared = update_settings(app,
                                       [](AppSettings& current) -> Status {
                                         current.about_you.clear();
                                         current.custom_instructions.clear();
                                         return {};
                                       });
      !cleared) {
    return cleared;
  }
  if (!leftovers.empty()) {
    return fail(leftovers.text());
  }
  return {};
}

CommandAnswer delete_all_data_command(const CommandArgs&, CommandEnv& env) {
  if (Status deleted = delete_all_data(*env.app); !deleted) {
    return deleted.failure();
  }
  return json::OrderedJson(nullptr);
}

} // namespace quenbrix
