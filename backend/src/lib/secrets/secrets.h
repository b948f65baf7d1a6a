#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "json/strict_reader.h"

// The user's keys and tokens: one record, stored as compact JSON in a single entry of the
// credential store (user "secrets") and cached for the whole process after the first load.
namespace quenbrix {

struct Secrets {
  std::string scaleway_api_key;
  std::string staan_key;
  std::string linkup_key;
  std::string bfl_key;
  std::string ovh_key;
  std::string searxng_token;
  std::string image_token;

  bool operator==(const Secrets&) const = default;
};

// The user name of the entry holding `Secrets`.
inline constexpr const char* kSecretsUser = "secrets";

// The entry's value: all seven members in declaration order, no white space.
std::string secrets_json(const Secrets& secrets);
// Lenient reading of the entry's value: any order, missing members empty, unknown members
// skipped. None when the value cannot be read as `Secrets` at all.
std::optional<Secrets> parse_secrets(std::string_view value);

// A copy of the cached record, reading the store on the first call (or after a failed
// one). No entry, or a value that cannot be read, gives the empty record.
Result<Secrets> load_secrets();
// Writes the record to the store; on success the cache holds it.
Status save_secrets(const Secrets& secrets);

// Load, change, save, serialized with every other change of `Secrets` in this process.
// Nothing is written when the load fails.
Status update_secrets(const std::function<void(Secrets&)>& change);

// The trimmed Scaleway key; none when it is empty after trimming.
Result<std::optional<std::string>> scaleway_key();

// Whether a stored key counts as given: not empty after trimming.
bool key_is_set(std::string_view key);

// Stores the trimmed key, even when that is empty.
Status store_scaleway_key(std::string_view key);
// Each text that is not blank replaces its member, trimmed; blank ones leave it as it was.
// Saves even when nothing changed.
Status store_search_keys(std::string_view linkup_key, std::string_view staan_key,
                         std::string_view searxng_token);
Status store_image_keys(std::string_view bfl_key, std::string_view ovh_key,
                        std::string_view image_token);

} // namespace quenbrix

template <> struct quenbrix::json::RecordTraits<quenbrix::Secrets> {
  static const RecordSchema<Secrets>& schema();
};
