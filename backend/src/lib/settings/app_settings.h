#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/result.h"
#include "host/app_handle.h"
#include "json/strict_reader.h"

namespace quenbrix {

// settings.json: the user's preferences that are not secrets. Written with all sixteen
// members in this order. The four legacy key fields are read only by the key migration,
// which empties them.
struct AppSettings {
  std::string search_provider;
  std::string staan_key;
  std::string url;
  std::string token;
  std::string image_url;
  std::string image_token;
  std::string image_model;
  std::string image_provider;
  std::string bfl_key;
  std::string bfl_model;
  bool save_history = true;
  std::string history_dir;
  std::string about_you;
  std::string custom_instructions;
  bool auto_memory = true;
  std::string workspace_dir;
};

Result<std::filesystem::path> settings_path(const AppHandle& app);

// Reads the file afresh: defaults when it is missing or not UTF-8, the reader's text when it
// does not read as settings.
Result<AppSettings> load_settings(const AppHandle& app);
// Replaces the file; one that is not UTF-8 is first kept aside as "settings.json.unreadable".
Status save_settings(const AppHandle& app, const AppSettings& settings);

// Held by every load-change-save of the settings in this process.
Result<std::unique_lock<std::mutex>> lock_settings(const AppHandle& app);

// One load-change-save, serialized with every other change of the settings in this process
// so that overlapping changes are all kept. Nothing is saved when `change` fails.
Status update_settings(const AppHandle& app, const std::function<Status(AppSettings&)>& change);

} // namespace quenbrix

template <> struct quenbrix::json::RecordTraits<quenbrix::AppSettings> {
  static const RecordSchema<AppSettings>& schema();
};
