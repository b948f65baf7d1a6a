/*
 * Serves the web-search settings by joining preferences from settings.json with the stored state
 * of three credentials in `Secrets`. Reading gives the provider, the URL and a flag per
 * credential; saving writes typed credentials first, then the preferences. The commands only
 * translate between these functions and the page.
 */
#include "settings/search_settings.h"

#include "secrets/secrets.h"
#include "settings/app_settings.h"

namespace quenbrix {

const json::RecordSchema<SearchSettings>& json::RecordTraits<SearchSettings>::schema() {
  static const RecordSchema<SearchSettings> schema{
      "SearchSettings",
      {
          field("provider", &SearchSettings::provider),
          field("linkup_key", &SearchSettings::linkup_key),
          field("staan_key", &SearchSettings::staan_key),
          field("url", &SearchSettings::url),
          field("token", &SearchSettings::token),
          field("linkup_key_set", &SearchSettings::linkup_key_set),
          field("staan_key_set", &SearchSettings::staan_key_set),
          field("token_set", &SearchSettings::token_set),
      }};
  return schema;
}

Result<SearchSettings> get_search_settings(const AppHandle& app) {
  Result<AppSettings> settings = load_settings(app);
  if (!settings) {
    return settings.failure();
  }
  // A store that cannot be read shows every credential as not stored.
  Result<Secrets> loaded = load_secrets();
  // Falling back to an empty record instead of failing keeps the provider and URL visible on the
  // page.
  const Secrets secrets = loaded ? *loaded : Secrets{};
  SearchSettings answer;
  answer.provider = settings->search_provider;
  answer.url = settings->url;
  answer.linkup_key_set = key_is_set(secrets.linkup_key);
  answer.staan_key_set = key_is_set(secrets.staan_key);
  // The page's `token` is stored as searxng_token; the image section's token is a separate member.
  answer.token_set = key_is_set(secrets.searxng_token);
  return answer;
}

Status set_search_settings(const AppHandle& app, const SearchSettings& sent) {
  // One typed credential is enough to save. If only staan_key is typed, the blank linkup_key and
  // token leave their stored values alone; if all are blank, the credential store is not touched.
  if (key_is_set(sent.linkup_key) || key_is_set(sent.staan_key) || key_is_set(sent.token)) {
    if (Status stored = store_search_keys(sent.linkup_key, sent.staan_key, sent.token); !stored) {
      return stored;
    }
  }
  // A failure to store the credentials has already returned, so the provider never changes without
  // them.
  return update_settings(app, [&](AppSettings& settings) -> Status {
    settings.search_provider = sent.provider;
    settings.url = sent.url;
    // An empty Status means success, which lets update_settings go on to save.
    return {};
  });
}

CommandAnswer get_search_settings_command(const CommandArgs&, CommandEnv& env) {
  Result<SearchSettings> settings = get_search_settings(*env.app);
  if (!settings) {
    return settings.failure();
  }
  return json::encode(*settings);
}

CommandAnswer set_search_settings_command(const CommandArgs& args, CommandEnv& env) {
  if (Status saved = set_search_settings(*env.app, args.record<SearchSettings>("settings"));
      !saved) {
    return saved.failure();
  }
  return json::OrderedJson(nullptr);
}

} // namespace quenbrix
