/*
 * Builds settings files as text for comparison, and moves settings between a test app's data
 * folder and the test. Writing goes straight to the file, while loading and store_history_dir go
 * through the program's own functions.
 */
#include "support/settings_fixture.h"

#include <gtest/gtest.h>

#include "json/json_writer.h"

namespace quenbrix::testing {

// The text ends at the closing brace, without a newline.
const char* const kDefaultSettingsFile = R"({
  "search_provider": "",
  "staan_key": "",
  "url": "",
  "token": "",
  "image_url": "",
  "image_token": "",
  "image_model": "",
  "image_provider": "",
  "bfl_key": "",
  "bfl_model": "",
  "save_history": true,
  "history_dir": "",
  "about_you": "",
  "custom_instructions": "",
  "auto_memory": true,
  "workspace_dir": ""
})";

std::string default_settings_file_with(const std::map<std::string, std::string>& members) {
  std::string file = kDefaultSettingsFile;
  for (const auto& [key, value] : members) {
    // The newline and indent tie the match to the start of a line.
    const std::string start = "\n  \"" + key + "\": ";
    const std::size_t at = file.find(start);
    if (at == std::string::npos) {
      ADD_FAILURE() << "the settings file has no member " << key;
      continue;
    }
    const std::size_t from = at + start.size();
    // A value ends at its comma, or at the newline for the last member. For auto_memory set to
    // false, the four characters of true are replaced and the comma stays.
    const std::size_t to = file.find_first_of(",\n", from);
    file.replace(from, to - from, value);
  }
  return file;
}

std::filesystem::path settings_file(const TestApp& app) {
  return app.data_dir() / "settings.json";
}

void write_settings(const TestApp& app, const AppSettings& settings) {
  write_file(settings_file(app), json::write_record_pretty(settings));
}

AppSettings stored_settings(const TestApp& app) {
  Result<AppSettings> settings = load_settings(app);
  EXPECT_TRUE(settings) << (settings ? "" : settings.error());
  return settings ? *settings : AppSettings{};
}

void store_history_dir(const TestApp& app, const std::string& dir, bool save_history) {
  AppSettings settings;
  settings.history_dir = dir;
  settings.save_history = save_history;
  settings.about_you = "kept";
  ASSERT_TRUE(save_settings(app, settings));
}

} // namespace quenbrix::testing
