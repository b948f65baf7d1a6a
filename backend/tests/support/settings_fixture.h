#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "settings/app_settings.h"
#include "support/test_app.h"

namespace quenbrix::testing {

// The file save_settings writes for default settings, byte for byte.
extern const char* const kDefaultSettingsFile;

// kDefaultSettingsFile with the named members' values replaced by the given JSON texts
// (`{{"auto_memory", "false"}}`). Naming a member the file lacks is a test failure.
std::string default_settings_file_with(const std::map<std::string, std::string>& members);

// The settings file of the app's data folder.
std::filesystem::path settings_file(const TestApp& app);

// Puts the settings into the file directly, as the program stores them.
void write_settings(const TestApp& app, const AppSettings& settings);

// The stored settings; a failed load is a test failure and gives defaults.
AppSettings stored_settings(const TestApp& app);

// Stores settings naming the history folder and the saving switch, plus an about_you of
// "kept" that the history code must leave alone.
void store_history_dir(const TestApp& app, const std::string& dir, bool save_history = true);

} // namespace quenbrix::testing
