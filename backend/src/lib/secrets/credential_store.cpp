/*
 * Puts checks and error texts common to all platforms around the platform's credential store.
 * Callers fetch the installed store and use its entry methods, which check encoding and size
 * before or after handing over to the platform's part. One process-wide pointer holds the store,
 * guarded by a mutex, and a placeholder that fails with no_storage fills it when there is no real
 * one.
 */
#include "secrets/credential_store.h"

#include <mutex>

#include "text/unicode_text.h"

namespace quenbrix {

namespace {

// Stands in until the platform installs its store.
class NoCredentialStore final : public CredentialStore {
protected:
  CredentialResult<std::string> do_read(const std::string&) override { return unavailable(); }
  CredentialResult<void> do_write(const std::string&, const std::string&) override {
    return unavailable();
  }
  CredentialResult<void> do_delete(const std::string&) override { return unavailable(); }

private:
  static CredentialError unavailable() {
    return {CredentialErrorKind::no_storage, "no secure storage is available on this system"};
  }
};

std::mutex installed_mutex;
// Hold installed_mutex while using the result: it is a reference to the shared pointer itself, not
// a copy.
std::shared_ptr<CredentialStore>& installed() {
  static std::shared_ptr<CredentialStore> store = std::make_shared<NoCredentialStore>();
  return store;
}

} // namespace

std::string CredentialError::text() const {
  switch (kind) {
  case CredentialErrorKind::no_storage:
    return "Couldn't access platform secure storage: " + detail;
  case CredentialErrorKind::platform_failure:
    return "Platform secure storage failure: " + detail;
  case CredentialErrorKind::bad_encoding:
    return "Data is not UTF-8 encoded";
  case CredentialErrorKind::too_long:
    return "Attribute 'password encoded as UTF-16' is longer than platform limit of " +
           std::to_string(kCredentialValueLimitBytes) + " chars";
  case CredentialErrorKind::no_entry:
    return "No matching entry found in secure storage";
  }
  // Reached only by a value outside the enum, since each listed kind returns above.
  return "Platform secure storage failure: " + detail;
}

CredentialResult<std::string> CredentialStore::read_entry(const std::string& user) {
  CredentialResult<std::string> read = do_read(user);
  if (read && !text::is_valid_utf8(read.value())) {
    return CredentialError{CredentialErrorKind::bad_encoding, {}};
  }
  return read;
}

CredentialResult<void> CredentialStore::write_entry(const std::string& user,
                                                    const std::string& value) {
  if (!text::is_valid_utf8(value)) {
    return CredentialError{CredentialErrorKind::bad_encoding, {}};
  }
  // Two bytes per UTF-16 code unit; a character beyond the BMP takes two units.
  if (text::utf16_length(value) * 2 > kCredentialValueLimitBytes) {
    // The limit of 2560 bytes is 1280 units: 1280 ASCII letters make 2560 and pass, 1281 make 2562
    // and fail.
    return CredentialError{CredentialErrorKind::too_long, {}};
  }
  return do_write(user, value);
}

CredentialResult<void> CredentialStore::delete_entry(const std::string& user) {
  return do_delete(user);
}

void install_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard guard(installed_mutex);
  // Null brings the placeholder back, so the pointer is never null and callers need no check.
  installed() = store ? std::move(store) : std::make_shared<NoCredentialStore>();
}

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard guard(installed_mutex);
  // The copy made under the lock keeps this store alive for the caller even if another is
  // installed meanwhile.
  return installed();
}

} // namespace quenbrix
