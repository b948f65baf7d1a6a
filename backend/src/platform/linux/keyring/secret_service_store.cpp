#include "secret_service_store.h"

#include <libsecret/secret.h>

#include <string>
#include <string_view>

#include "secret_service_errors.h"

namespace quenbrix {

namespace {

const SecretSchema* entry_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.tervok.quenbrix";
    // Match items by service and user alone, whoever created them (secret-tool included).
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

const std::string& service_name() {
  static const std::string name(kCredentialService);
  return name;
}

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() { g_clear_error(&error); }
};

// The secret of a found item, which the search has tried to unlock.
CredentialResult<std::string> read_item(SecretItem* item) {
  if (secret_item_get_locked(item)) {
    return CredentialError{CredentialErrorKind::no_storage,
                           "the keyring holding the entry is locked"};
  }
  SecretValue* value = secret_item_get_secret(item);
  if (value == nullptr) {
    ErrorHolder failure;
    if (!secret_item_load_secret_sync(item, nullptr, &failure.error)) {
      return secret_service_error(failure.error);
    }
    value = secret_item_get_secret(item);
    if (value == nullptr) {
      return CredentialError{CredentialErrorKind::platform_failure, "the entry has no secret"};
    }
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string stored(bytes, length);
  secret_value_unref(value);
  return stored;
}

// Removes the entry's items that lack this program's schema name: another program (or
// secret-tool) stored them, so a store of ours adds an item beside them instead of replacing
// them, and they would keep the old value, which a later read could find first. Failures
// are ignored; the value just written is stored either way.
void remove_items_of_other_writers(const std::string& user) {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (service == nullptr) {
    return;
  }
  GHashTable* attributes = secret_attributes_build(
      entry_schema(), "service", service_name().c_str(), "user", user.c_str(), nullptr);
  GList* items = secret_service_search_sync(service, entry_schema(), attributes, SECRET_SEARCH_ALL,
                                            nullptr, nullptr);
  g_hash_table_unref(attributes);
  for (GList* found = items; found != nullptr; found = found->next) {
    SecretItem* item = SECRET_ITEM(found->data);
    if (secret_item_get_locked(item)) {
      continue; // deleting it could wait on an unlock prompt
    }
    GHashTable* own = secret_item_get_attributes(item);
    const auto* schema = static_cast<const char*>(g_hash_table_lookup(own, "xdg:schema"));
    if (schema == nullptr || std::string_view(schema) != entry_schema()->name) {
      secret_item_delete_sync(item, nullptr, nullptr);
    }
    g_hash_table_unref(own);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
}

class SecretServiceStore final : public CredentialStore {
protected:
  CredentialResult<std::string> do_read(const std::string& user) override {
    // Searching rather than a plain lookup tells a locked item apart from a missing one: a
    // plain lookup answers "nothing" for both, and a locked keyring would pass for no keys.
    ErrorHolder failure;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &failure.error);
    if (service == nullptr) {
      return secret_service_error(failure.error);
    }
    GHashTable* attributes = secret_attributes_build(
        entry_schema(), "service", service_name().c_str(), "user", user.c_str(), nullptr);
    GList* items = secret_service_search_sync(
        service, entry_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &failure.error);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    if (failure.error != nullptr) {
      return secret_service_error(failure.error);
    }
    if (items == nullptr) {
      return CredentialError{CredentialErrorKind::no_entry, {}};
    }
    CredentialResult<std::string> result = read_item(SECRET_ITEM(items->data));
    g_list_free_full(items, g_object_unref);
    return result;
  }

  CredentialResult<void> do_write(const std::string& user, const std::string& text) override {
    ErrorHolder failure;
    SecretValue* value =
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    const std::string label = user == "secrets" ? "Quenbrix keys" : "Quenbrix " + user;
    // Replaces an item with the same attributes in the default collection.
    const gboolean stored = secret_password_store_binary_sync(
        entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &failure.error,
        "service", service_name().c_str(), "user", user.c_str(), nullptr);
    secret_value_unref(value);
    if (failure.error != nullptr) {
      return secret_service_error(failure.error);
    }
    if (!stored) {
      return CredentialError{CredentialErrorKind::platform_failure, "the item was not stored"};
    }
    remove_items_of_other_writers(user);
    return {};
  }

  CredentialResult<void> do_delete(const std::string& user) override {
    ErrorHolder failure;
    const gboolean removed =
        secret_password_clear_sync(entry_schema(), nullptr, &failure.error, "service",
                                   service_name().c_str(), "user", user.c_str(), nullptr);
    if (failure.error != nullptr) {
      return secret_service_error(failure.error);
    }
    if (!removed) {
      return CredentialError{CredentialErrorKind::no_entry, {}};
    }
    return {};
  }
};

bool unreachable_over_dbus(int code) {
  switch (code) {
  case G_DBUS_ERROR_SERVICE_UNKNOWN:
  case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
  case G_DBUS_ERROR_NO_SERVER:
  case G_DBUS_ERROR_DISCONNECTED:
  case G_DBUS_ERROR_NO_REPLY:
  case G_DBUS_ERROR_TIMEOUT:
  case G_DBUS_ERROR_TIMED_OUT:
  case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
  case G_DBUS_ERROR_SPAWN_FORK_FAILED:
  case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
  case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
  case G_DBUS_ERROR_SPAWN_FAILED:
  case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
  case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
  case G_DBUS_ERROR_SPAWN_FILE_INVALID:
  case G_DBUS_ERROR_SPAWN_NO_MEMORY:
  // What the service answers for a collection that does not exist.
  case G_DBUS_ERROR_UNKNOWN_METHOD:
  case G_DBUS_ERROR_UNKNOWN_OBJECT:
    return true;
  default:
    return false;
  }
}

} // namespace

CredentialError secret_service_error(const GError* error) {
  if (error == nullptr) {
    return {CredentialErrorKind::platform_failure, "unknown error"};
  }
  // Remote errors carry their D-Bus name in front of the message; keep the message alone.
  std::string message = error->message != nullptr ? error->message : "";
  if (message.starts_with("GDBus.Error:")) {
    if (const std::size_t colon = message.find(": "); colon != std::string::npos) {
      message.erase(0, colon + 2);
    }
  }
  bool no_storage = false;
  if (error->domain == G_IO_ERROR) {
    // Connecting to the session bus failed, or the bus went away; a D-Bus error that GLib
    // has no domain for is the service's own answer instead.
    no_storage = error->code != G_IO_ERROR_DBUS_ERROR;
  } else if (error->domain == G_DBUS_ERROR) {
    no_storage = unreachable_over_dbus(error->code);
  } else if (error->domain == SECRET_ERROR) {
    no_storage =
        error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT;
  }
  return {no_storage ? CredentialErrorKind::no_storage : CredentialErrorKind::platform_failure,
          message};
}

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

} // namespace quenbrix
