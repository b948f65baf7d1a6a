/*
 * Declares the personalization record exchanged with the page, the functions that read and save
 * it, and its JSON schema.
 */
#pragma once

#include <string>

#include "command/command_body.h"
#include "json/strict_reader.h"

namespace quenbrix {

// The personalization section of the settings page.
struct MemorySettings {
  std::string about_you;
  std::string custom_instructions;
  // Same default as AppSettings::auto_memory; keep the two equal.
  bool auto_memory = true;
};

Result<MemorySettings> get_memory_settings(const AppHandle& app);
Status set_memory_settings(const AppHandle& app, const MemorySettings& settings);

CommandAnswer get_memory_settings_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer set_memory_settings_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix

// Must be declared before code first uses the traits for MemorySettings, so it stays beside the
// struct.
template <> struct quenbrix::json::RecordTraits<quenbrix::MemorySettings> {
  static const RecordSchema<MemorySettings>& schema();
};
