/*
 * Finds the history folder and the file of a conversation id, and supplies the locks that keep
 * changes apart. Nothing is remembered between calls: the folder is worked out from the settings
 * and created each time. One process-wide shared mutex guards the choice of folder, and a mutex
 * for each folder guards the files in it.
 */
#include "conversations/conversation_store.h"

#include <atomic>

#include "settings/app_settings.h"
#include "storage/data_dir.h"
#include "storage/path_locks.h"
#include "storage/safe_id.h"
#include "text/unicode_text.h"

namespace quenbrix {

namespace fs = std::filesystem;

Result<fs::path> conversations_dir(const AppHandle& app, std::string_view history_dir) {
  const std::string trimmed = text::trim(history_dir);
  fs::path folder;
  if (!trimmed.empty()) {
    folder = trimmed;
  } else {
    Result<fs::path> data = app_data_path(app, "conversations");
    if (!data) {
      return data;
    }
    folder = *data;
  }
  if (Status created = create_folder(folder); !created) {
    return created.failure();
  }
  return folder;
}

Result<fs::path> current_conversations_dir(const AppHandle& app) {
  Result<AppSettings> settings = load_settings(app);
  if (!settings) {
    return settings.failure();
  }
  return conversations_dir(app, settings->history_dir);
}

// Only A to Z are folded, so "INDEX" and "Index" match, while "index2" already fails on its
// length.
bool names_index(std::string_view file_id) {
  if (file_id.size() != 5) {
    return false;
  }
  for (std::size_t i = 0; i < 5; ++i) {
    const char c = file_id[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != "index"[i]) {
      return false;
    }
  }
  return true;
}

Result<std::string> conversation_file_id(std::string_view id) {
  Result<std::string> file_id = safe_id(id);
  // The safe form is tested, not the id as sent, because it is what becomes the file name.
  if (file_id && names_index(*file_id)) {
    return fail("invalid id");
  }
  return file_id;
}

Result<fs::path> conversation_path(const AppHandle& app, std::string_view id) {
  // The id comes first, so a refused one creates no folder.
  Result<std::string> file_id = conversation_file_id(id);
  if (!file_id) {
    return file_id.failure();
  }
  Result<fs::path> folder = current_conversations_dir(app);
  if (!folder) {
    return folder;
  }
  return *folder / (*file_id + ".json");
}

std::unique_lock<std::mutex> lock_history(const fs::path& folder) {
  // The index's path is the key for the whole folder. The mutex is not recursive: a thread that
  // holds it must not ask for it again.
  return lock_store(folder / kIndexFileName);
}

namespace {
std::shared_mutex& history_location_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

std::atomic<std::size_t> history_location_waits{0};

// Takes the lock, counted among the waiters while it is not to be had at once.
template <class Lock> Lock take_history_location() {
  // A lock had at the first try is not counted. Otherwise the count rises before the blocking call
  // and falls after it, so it covers the whole wait.
  Lock lock(history_location_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    ++history_location_waits;
    lock.lock();
    --history_location_waits;
  }
  return lock;
}
} // namespace

std::shared_lock<std::shared_mutex> share_history_location() {
  return take_history_location<std::shared_lock<std::shared_mutex>>();
}

std::unique_lock<std::shared_mutex> hold_history_location() {
  return take_history_location<std::unique_lock<std::shared_mutex>>();
}

std::size_t history_location_waiters() {
  return history_location_waits.load();
}

std::optional<std::string> json_stem(std::string_view name) {
  // The last dot decides: "a.b.json" gives "a.b", while "a.JSON" and "json" give nothing.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") {
    return std::nullopt;
  }
  return std::string(name.substr(0, dot));
}

} // namespace quenbrix
