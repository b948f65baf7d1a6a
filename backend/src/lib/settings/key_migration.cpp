#include "settings/key_migration.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "secrets/credential_store.h"
#include "secrets/secrets.h"
#include "settings/app_settings.h"
#include "text/unicode_text.h"

namespace quenbrix {

namespace {

struct LegacyEntry {
  const char* user;
  std::string Secrets::*member;
};

// Visited in this order; an entry wins over the settings file for the same member.
const std::array<LegacyEntry, 5> kLegacyEntries = {{
    {"scaleway-api-key", &Secrets::scaleway_api_key},
    {"staan-api-key", &Secrets::staan_key},
    {"bfl-api-key", &Secrets::bfl_key},
    {"searxng-token", &Secrets::searxng_token},
    {"image-endpoint-token", &Secrets::image_token},
}};

struct LegacyField {
  std::string AppSettings::*field;
  std::string Secrets::*member;
};

const std::array<LegacyField, 4> kLegacyFields = {{
    {&AppSettings::staan_key, &Secrets::staan_key},
    {&AppSettings::token, &Secrets::searxng_token},
    {&AppSettings::bfl_key, &Secrets::bfl_key},
    {&AppSettings::image_token, &Secrets::image_token},
}};

// A legacy value fills a member only when the member is still blank.
void copy_into(std::string& member, const std::string& legacy) {
  if (!text::trim(member).empty()) {
    return;
  }
  std::string trimmed = text::trim(legacy);
  if (!trimmed.empty()) {
    member = std::move(trimmed);
  }
}

} // namespace

void migrate_keys(AppHandle& app) {
  Result<Secrets> loaded = load_secrets();
  if (!loaded) {
    return;
  }
  Secrets migrated = *loaded;
  const std::shared_ptr<CredentialStore> store = credential_store();

  std::vector<std::string> entries_read;
  for (const LegacyEntry& entry : kLegacyEntries) {
    CredentialResult<std::string> value = store->read_entry(entry.user);
    if (!value) {
      continue;
    }
    copy_into(migrated.*entry.member, value.value());
    entries_read.emplace_back(entry.user);
  }

  bool settings_hold_keys = false;
  if (Result<AppSettings> settings = load_settings(app)) {
    for (const LegacyField& legacy : kLegacyFields) {
      const std::string& value = (*settings).*legacy.field;
      if (!text::trim(value).empty()) {
        settings_hold_keys = true;
        copy_into(migrated.*legacy.member, value);
      }
    }
  }

  if (migrated != *loaded && !save_secrets(migrated)) {
    // Nothing is removed until the keys are safe in the new record.
    return;
  }

  for (const std::string& user : entries_read) {
    (void)store->delete_entry(user);
  }

  if (settings_hold_keys) {
    // Reloaded inside the update so the rewrite keeps the file's current content.
    (void)update_settings(app, [](AppSettings& settings) -> Status {
      settings.staan_key.clear();
      settings.token.clear();
      settings.bfl_key.clear();
      settings.image_token.clear();
      return {};
    });
  }
}

} // namespace quenbrix
