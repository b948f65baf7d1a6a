#include "secrets/secrets.h"

#include <memory>
#include <mutex>

#include "secrets/credential_store.h"
#include "text/unicode_text.h"
#include "json/json_writer.h"

namespace quenbrix {

const json::RecordSchema<Secrets>& json::RecordTraits<Secrets>::schema() {
  static const RecordSchema<Secrets> schema{
      "Secrets",
      {
          field("scaleway_api_key", &Secrets::scaleway_api_key),
          field("staan_key", &Secrets::staan_key),
          field("linkup_key", &Secrets::linkup_key),
          field("bfl_key", &Secrets::bfl_key),
          field("ovh_key", &Secrets::ovh_key),
          field("searxng_token", &Secrets::searxng_token),
          field("image_token", &Secrets::image_token),
      }};
  return schema;
}

namespace {

// The cached record and the store it came from: a newly installed store starts uncached.
struct SecretsCache {
  std::mutex mutex;
  std::shared_ptr<CredentialStore> source;
  std::optional<Secrets> record;
};

SecretsCache& cache() {
  static SecretsCache instance;
  return instance;
}

// Serializes every save (the write and the cache update after it) and every
// load-change-save, so the cache always holds what this process wrote last. The cache's
// mutex may be taken while this one is held, never the other way round.
std::mutex& writer_mutex() {
  static std::mutex instance;
  return instance;
}

std::optional<Secrets> cached_copy(const std::shared_ptr<CredentialStore>& store) {
  SecretsCache& c = cache();
  std::lock_guard guard(c.mutex);
  if (c.source != store) {
    return std::nullopt;
  }
  return c.record;
}

Status save_unlocked(const std::shared_ptr<CredentialStore>& store, const Secrets& secrets) {
  const std::string value = secrets_json(secrets);
  CredentialResult<void> written = store->write_entry(kSecretsUser, value);
  if (!written) {
    return written.error().failure();
  }
  SecretsCache& c = cache();
  std::lock_guard guard(c.mutex);
  c.source = store;
  c.record = secrets;
  return {};
}

// Replaces the text member only when the new text is not blank.
void replace_unless_blank(std::string& member, std::string_view sent) {
  std::string trimmed = text::trim(sent);
  if (!trimmed.empty()) {
    member = std::move(trimmed);
  }
}

} // namespace

std::string secrets_json(const Secrets& secrets) {
  return json::write_record_compact(secrets);
}

std::optional<Secrets> parse_secrets(std::string_view value) {
  // The reader's text may quote part of the value, so it is dropped here.
  Result<Secrets> read = json::read_text<Secrets>(value);
  if (!read) {
    return std::nullopt;
  }
  return std::move(read).value();
}

Result<Secrets> load_secrets() {
  const std::shared_ptr<CredentialStore> store = credential_store();
  if (std::optional<Secrets> cached = cached_copy(store)) {
    return *cached;
  }
  CredentialResult<std::string> read = store->read_entry(kSecretsUser);
  Secrets loaded;
  if (read) {
    loaded = parse_secrets(read.value()).value_or(Secrets{});
  } else if (!read.missing()) {
    return read.error().failure();
  }
  SecretsCache& c = cache();
  std::lock_guard guard(c.mutex);
  if (c.source == store && c.record) {
    // A save (or another first load) filled the cache while this load read the store;
    // what it holds is at least as new as what was read here.
    return *c.record;
  }
  c.source = store;
  c.record = loaded;
  return loaded;
}

Status save_secrets(const Secrets& secrets) {
  std::lock_guard writer(writer_mutex());
  return save_unlocked(credential_store(), secrets);
}

Status update_secrets(const std::function<void(Secrets&)>& change) {
  std::lock_guard writer(writer_mutex());
  Result<Secrets> secrets = load_secrets();
  if (!secrets) {
    return secrets.failure();
  }
  change(*secrets);
  return save_unlocked(credential_store(), *secrets);
}

bool key_is_set(std::string_view key) {
  return !text::trim_view(key).empty();
}

Result<std::optional<std::string>> scaleway_key() {
  Result<Secrets> secrets = load_secrets();
  if (!secrets) {
    return secrets.failure();
  }
  std::string key = text::trim(secrets->scaleway_api_key);
  if (key.empty()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(key));
}

Status store_scaleway_key(std::string_view key) {
  return update_secrets([&](Secrets& secrets) { secrets.scaleway_api_key = text::trim(key); });
}

Status store_search_keys(std::string_view linkup_key, std::string_view staan_key,
                         std::string_view searxng_token) {
  return update_secrets([&](Secrets& secrets) {
    replace_unless_blank(secrets.linkup_key, linkup_key);
    replace_unless_blank(secrets.staan_key, staan_key);
    replace_unless_blank(secrets.searxng_token, searxng_token);
  });
}

Status store_image_keys(std::string_view bfl_key, std::string_view ovh_key,
                        std::string_view image_token) {
  return update_secrets([&](Secrets& secrets) {
    replace_unless_blank(secrets.bfl_key, bfl_key);
    replace_unless_blank(secrets.ovh_key, ovh_key);
    replace_unless_blank(secrets.image_token, image_token);
  });
}

} // namespace quenbrix
