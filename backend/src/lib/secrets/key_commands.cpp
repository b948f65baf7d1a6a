#include "secrets/key_commands.h"

#include "secrets/secrets.h"
#include "text/unicode_text.h"

namespace quenbrix {

std::string key_hint(const std::string& key) {
  const std::size_t count = text::code_point_count(key);
  const std::size_t skipped = count > 5 ? count - 5 : 0;
  return key.substr(text::byte_offset_of_code_point(key, skipped));
}

CommandAnswer has_api_key_command(const CommandArgs&, CommandEnv&) {
  Result<std::optional<std::string>> key = scaleway_key();
  if (!key) {
    return key.failure();
  }
  return json::OrderedJson(key->has_value());
}

CommandAnswer save_api_key_command(const CommandArgs& args, CommandEnv&) {
  if (Status stored = store_scaleway_key(args.string("key")); !stored) {
    return stored.failure();
  }
  return json::OrderedJson(nullptr);
}

CommandAnswer get_key_hint_command(const CommandArgs&, CommandEnv&) {
  Result<std::optional<std::string>> key = scaleway_key();
  if (!key) {
    return key.failure();
  }
  if (!key->has_value()) {
    return json::OrderedJson(nullptr);
  }
  return json::OrderedJson(key_hint(**key));
}

CommandAnswer delete_api_key_command(const CommandArgs&, CommandEnv&) {
  if (Status saved = update_secrets([](Secrets& secrets) { secrets.scaleway_api_key.clear(); });
      !saved) {
    return saved.failure();
  }
  return json::OrderedJson(nullptr);
}

} // namespace quenbrix
