#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/result.h"

// The system's secure store of credentials, as the core sees it: one text value per user
// name under the program's service. The platform supplies the storage (`do_read` and
// friends); the size limit, the UTF-8 check and every failure text live here so that all
// platforms report the same texts.
namespace quenbrix {

// Every entry of the program is filed under this service.
inline constexpr std::string_view kCredentialService = "com.tervok.quenbrix";

// Values may take at most this many bytes once encoded as UTF-16LE.
inline constexpr std::size_t kCredentialValueLimitBytes = 2560;

enum class CredentialErrorKind {
  // The store cannot be reached in this session: no session bus, no service, locked or
  // missing collection.
  no_storage,
  // Any other failure the platform reports.
  platform_failure,
  // The stored bytes are not UTF-8 text.
  bad_encoding,
  // The value to write is over the size limit.
  too_long,
  // There is no entry under that user name.
  no_entry,
};

struct CredentialError {
  CredentialErrorKind kind = CredentialErrorKind::platform_failure;
  // The platform's own description; used by no_storage and platform_failure only. Never
  // holds a stored value.
  std::string detail;

  // The text callers pass on as their failure.
  std::string text() const;
  Failure failure() const { return fail(text()); }
};

// A value or a failure of the store, the kind of failure kept so that callers can tell a
// missing entry apart from other failures.
template <class T> class [[nodiscard]] CredentialResult {
public:
  CredentialResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  CredentialResult(CredentialError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  bool missing() const { return !ok() && error().kind == CredentialErrorKind::no_entry; }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  const CredentialError& error() const { return std::get<1>(state_); }

private:
  std::variant<T, CredentialError> state_;
};

template <> class [[nodiscard]] CredentialResult<void> {
public:
  CredentialResult() = default;
  CredentialResult(CredentialError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  bool missing() const { return !ok() && error_->kind == CredentialErrorKind::no_entry; }
  const CredentialError& error() const { return *error_; }

private:
  std::optional<CredentialError> error_;
};

class CredentialStore {
public:
  virtual ~CredentialStore() = default;

  // The value stored for `user`; `no_entry` when there is none, `bad_encoding` when the
  // stored bytes are not UTF-8.
  CredentialResult<std::string> read_entry(const std::string& user);
  // Creates or replaces the entry. A value over the size limit fails with `too_long`
  // before the platform is asked.
  CredentialResult<void> write_entry(const std::string& user, const std::string& value);
  // Removes the entry; `no_entry` when there was none.
  CredentialResult<void> delete_entry(const std::string& user);

protected:
  // The platform's part. `do_read` gives the stored bytes unchecked; `do_write` gets valid
  // UTF-8 within the limit.
  virtual CredentialResult<std::string> do_read(const std::string& user) = 0;
  virtual CredentialResult<void> do_write(const std::string& user, const std::string& value) = 0;
  virtual CredentialResult<void> do_delete(const std::string& user) = 0;
};

// The store of this process. Until the platform installs one at start-up, every operation
// fails with `no_storage`. Installing a store also forgets the cached `Secrets`, which
// belonged to the store before.
void install_credential_store(std::shared_ptr<CredentialStore> store);
std::shared_ptr<CredentialStore> credential_store();

} // namespace quenbrix
