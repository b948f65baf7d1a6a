/*
 * Loads and saves the preferences in settings.json as one JSON record. update_settings joins the
 * pieces: it takes the lock for the file's path, loads, lets the caller change the record and
 * saves, all under that lock. load_settings and save_settings do not lock by themselves, so code
 * that pairs them directly has to hold lock_settings around both.
 */
#include "settings/app_settings.h"

#include "storage/atomic_write.h"
#include "storage/data_dir.h"
#include "storage/path_locks.h"
#include "storage/text_file.h"
#include "storage/unreadable_copy.h"
#include "json/json_writer.h"

namespace quenbrix {

const json::RecordSchema<AppSettings>& json::RecordTraits<AppSettings>::schema() {
  static const RecordSchema<AppSettings> schema{
      "AppSettings",
      {
          field("search_provider", &AppSettings::search_provider),
          field("staan_key", &AppSettings::staan_key),
          field("url", &AppSettings::url),
          field("token", &AppSettings::token),
          field("image_url", &AppSettings::image_url),
          field("image_token", &AppSettings::image_token),
          field("image_model", &AppSettings::image_model),
          field("image_provider", &AppSettings::image_provider),
          field("bfl_key", &AppSettings::bfl_key),
          field("bfl_model", &AppSettings::bfl_model),
          field("save_history", &AppSettings::save_history),
          field("history_dir", &AppSettings::history_dir),
          field("about_you", &AppSettings::about_you),
          field("custom_instructions", &AppSettings::custom_instructions),
          field("auto_memory", &AppSettings::auto_memory),
          field("workspace_dir", &AppSettings::workspace_dir),
      }};
  return schema;
}

Result<std::filesystem::path> settings_path(const AppHandle& app) {
  return app_data_path(app, "settings.json");
}

Result<AppSettings> load_settings(const AppHandle& app) {
  Result<std::filesystem::path> path = settings_path(app);
  if (!path) {
    return path.failure();
  }
  // Only a file that gives no text turns into the empty object. Text that is UTF-8 but does not
  // read as settings is a failure, which makes update_settings stop before it could overwrite that
  // file.
  const std::string text = read_utf8_file(*path).value_or("{}");
  return json::read_text<AppSettings>(text);
}

Status save_settings(const AppHandle& app, const AppSettings& settings) {
  const std::string bytes = json::write_record_pretty(settings);
  Result<std::filesystem::path> path = settings_path(app);
  if (!path) {
    return path.failure();
  }
  // A file that is not UTF-8 read as the defaults; writing over it would erase every
  // setting it held. Anything but a regular file there (a pipe) holds no settings.
  std::error_code error;
  // With the error_code overload a path that cannot be examined counts as not regular instead of
  // throwing, so a first save with no file yet goes straight to the write.
  if (std::filesystem::is_regular_file(*path, error)) {
    // Has to come before the write, which replaces the content; when the copy cannot be made, the
    // save ends here.
    if (Status kept = keep_unreadable_aside(*path); !kept) {
      return kept;
    }
  }
  return write_atomic(*path, bytes);
}

Result<std::unique_lock<std::mutex>> lock_settings(const AppHandle& app) {
  Result<std::filesystem::path> path = settings_path(app);
  if (!path) {
    return path.failure();
  }
  // Ownership of the lock passes to the caller, and destroying it unlocks.
  return lock_store(*path);
}

Status update_settings(const AppHandle& app, const std::function<Status(AppSettings&)>& change) {
  // Held until the function returns, so it covers the save as well. `change` must not call
  // update_settings for the same file, as it would wait for a lock its own thread holds.
  Result<std::unique_lock<std::mutex>> lock = lock_settings(app);
  if (!lock) {
    return lock.failure();
  }
  Result<AppSettings> settings = load_settings(app);
  if (!settings) {
    return settings.failure();
  }
  if (Status changed = change(*settings); !changed) {
    return changed;
  }
  return save_settings(app, *settings);
}

} // namespace quenbrix
