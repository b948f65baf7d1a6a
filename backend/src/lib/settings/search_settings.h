#pragma once

#include <string>

#include "command/command_body.h"
#include "json/strict_reader.h"

namespace quenbrix {

// The web-search section of the settings page. The three credentials travel only towards
// the back end, and only when newly typed; the page learns through the flags whether each
// is stored.
struct SearchSettings {
  std::string provider;
  std::string linkup_key;
  std::string staan_key;
  std::string url;
  std::string token;
  bool linkup_key_set = false;
  bool staan_key_set = false;
  bool token_set = false;
};

Result<SearchSettings> get_search_settings(const AppHandle& app);
Status set_search_settings(const AppHandle& app, const SearchSettings& settings);

CommandAnswer get_search_settings_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer set_search_settings_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix

template <> struct quenbrix::json::RecordTraits<quenbrix::SearchSettings> {
  static const RecordSchema<SearchSettings>& schema();
};
