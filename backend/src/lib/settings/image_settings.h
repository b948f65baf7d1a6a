#pragma once

#include <string>

#include "command/command_body.h"
#include "json/strict_reader.h"

namespace quenbrix {

// The image-generation section of the settings page. The three credentials travel only
// towards the back end, and only when newly typed; the page learns through the flags
// whether each is stored.
struct ImageSettings {
  std::string provider;
  std::string bfl_key;
  std::string bfl_model;
  std::string ovh_key;
  std::string url;
  std::string token;
  std::string model;
  bool bfl_key_set = false;
  bool ovh_key_set = false;
  bool token_set = false;
};

Result<ImageSettings> get_image_settings(const AppHandle& app);
Status set_image_settings(const AppHandle& app, const ImageSettings& settings);

CommandAnswer get_image_settings_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer set_image_settings_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix

template <> struct quenbrix::json::RecordTraits<quenbrix::ImageSettings> {
  static const RecordSchema<ImageSettings>& schema();
};
