/*
 * Reads and changes the three personalization values inside the shared settings record. Everything
 * goes through load_settings and update_settings, so a change here keeps the other preferences and
 * is serialized with their changes.
 */
#include "settings/memory_settings.h"

#include "settings/app_settings.h"
#include "text/unicode_text.h"

namespace quenbrix {

const json::RecordSchema<MemorySettings>& json::RecordTraits<MemorySettings>::schema() {
  static const RecordSchema<MemorySettings> schema{
      "MemorySettings",
      {
          field("about_you", &MemorySettings::about_you),
          field("custom_instructions", &MemorySettings::custom_instructions),
          field("auto_memory", &MemorySettings::auto_memory),
      }};
  return schema;
}

Result<MemorySettings> get_memory_settings(const AppHandle& app) {
  Result<AppSettings> settings = load_settings(app);
  if (!settings) {
    return settings.failure();
  }
  // Filled by position, so the order must follow the struct's declaration; swapping the two texts
  // would still compile.
  return MemorySettings{settings->about_you, settings->custom_instructions,
                        settings->auto_memory};
}

Status set_memory_settings(const AppHandle& app, const MemorySettings& sent) {
  return update_settings(app, [&](AppSettings& settings) -> Status {
    // Both texts are stored trimmed. Unlike a blank credential in the other sections, a blank text
    // here does replace the stored one, which is how the user clears it.
    settings.about_you = text::trim(sent.about_you);
    settings.custom_instructions = text::trim(sent.custom_instructions);
    settings.auto_memory = sent.auto_memory;
    return {};
  });
}

CommandAnswer get_memory_settings_command(const CommandArgs&, CommandEnv& env) {
  Result<MemorySettings> settings = get_memory_settings(*env.app);
  if (!settings) {
    return settings.failure();
  }
  return json::encode(*settings);
}

CommandAnswer set_memory_settings_command(const CommandArgs& args, CommandEnv& env) {
  if (Status saved = set_memory_settings(*env.app, args.record<MemorySettings>("settings"));
      !saved) {
    return saved.failure();
  }
  return json::OrderedJson(nullptr);
}

} // namespace quenbrix
