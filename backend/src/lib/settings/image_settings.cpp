/*
 * Serves the image settings from two places: preferences in settings.json and credentials in
 * `Secrets`. Reading merges both into one answer, with flags in place of the credentials; writing
 * stores newly typed credentials first and then updates the preferences. The commands wrap these
 * two functions, pass their failures on and answer null after a successful save.
 */
#include "settings/image_settings.h"

#include "secrets/secrets.h"
#include "settings/app_settings.h"

namespace quenbrix {

const json::RecordSchema<ImageSettings>& json::RecordTraits<ImageSettings>::schema() {
  static const RecordSchema<ImageSettings> schema{
      "ImageSettings",
      {
          field("provider", &ImageSettings::provider),
          field("bfl_key", &ImageSettings::bfl_key),
          field("bfl_model", &ImageSettings::bfl_model),
          field("ovh_key", &ImageSettings::ovh_key),
          field("url", &ImageSettings::url),
          field("token", &ImageSettings::token),
          field("model", &ImageSettings::model),
          field("bfl_key_set", &ImageSettings::bfl_key_set),
          field("ovh_key_set", &ImageSettings::ovh_key_set),
          field("token_set", &ImageSettings::token_set),
      }};
  return schema;
}

Result<ImageSettings> get_image_settings(const AppHandle& app) {
  Result<AppSettings> settings = load_settings(app);
  if (!settings) {
    return settings.failure();
  }
  // A store that cannot be read shows every credential as not stored.
  Result<Secrets> loaded = load_secrets();
  const Secrets secrets = loaded ? *loaded : Secrets{};
  // The answer's bfl_key, ovh_key and token are left empty on purpose, so no stored credential
  // reaches the page.
  ImageSettings answer;
  answer.provider = settings->image_provider;
  answer.bfl_model = settings->bfl_model;
  answer.url = settings->image_url;
  answer.model = settings->image_model;
  answer.bfl_key_set = key_is_set(secrets.bfl_key);
  answer.ovh_key_set = key_is_set(secrets.ovh_key);
  answer.token_set = key_is_set(secrets.image_token);
  return answer;
}

Status set_image_settings(const AppHandle& app, const ImageSettings& sent) {
  // Skips the credential store when nothing was typed, since store_image_keys saves even without a
  // change. With only ovh_key typed, all three are passed and the blank two keep their stored
  // values, so a blank field never clears a credential.
  if (key_is_set(sent.bfl_key) || key_is_set(sent.ovh_key) || key_is_set(sent.token)) {
    if (Status stored = store_image_keys(sent.bfl_key, sent.ovh_key, sent.token); !stored) {
      return stored;
    }
  }
  // Reached only once the credentials are stored. The two saves are separate: if this one fails,
  // new credentials stay stored beside the old preferences. The flags in `sent` are ignored.
  return update_settings(app, [&](AppSettings& settings) -> Status {
    settings.image_provider = sent.provider;
    settings.bfl_model = sent.bfl_model;
    // The plain `url` of AppSettings belongs to the search settings, hence the prefixed member
    // here.
    settings.image_url = sent.url;
    settings.image_model = sent.model;
    return {};
  });
}

CommandAnswer get_image_settings_command(const CommandArgs&, CommandEnv& env) {
  Result<ImageSettings> settings = get_image_settings(*env.app);
  if (!settings) {
    return settings.failure();
  }
  return json::encode(*settings);
}

CommandAnswer set_image_settings_command(const CommandArgs& args, CommandEnv& env) {
  if (Status saved = set_image_settings(*env.app, args.record<ImageSettings>("settings")); !saved) {
    return saved.failure();
  }
  return json::OrderedJson(nullptr);
}

} // namespace quenbrix
