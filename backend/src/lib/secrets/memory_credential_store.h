#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "secrets/credential_store.h"

namespace quenbrix {

// A credential store kept in memory, for tests: entries can be seeded with any bytes,
// failures injected per operation (and per user), and every call is logged.
class MemoryCredentialStore final : public CredentialStore {
public:
  enum class Op { read, write, remove };

  // Seeds or replaces an entry with raw bytes (not checked for UTF-8).
  void put(const std::string& user, std::string bytes);
  std::optional<std::string> get(const std::string& user) const;
  std::map<std::string, std::string> entries() const;

  // Makes `op` fail with `error`, for every user or for `user` only.
  void fail(Op op, CredentialError error, std::optional<std::string> user = std::nullopt);
  void clear_failures();

  // "read secrets", "write secrets", "delete bfl-api-key", ... in call order, failed calls
  // included; values are never logged.
  std::vector<std::string> log() const;
  int count(Op op) const;

  // Runs after each operation has done its work and before it returns, outside the store's
  // lock; a test can change things between two steps of the code under test.
  std::function<void(Op op, const std::string& user)> after;

protected:
  CredentialResult<std::string> do_read(const std::string& user) override;
  CredentialResult<void> do_write(const std::string& user, const std::string& value) override;
  CredentialResult<void> do_delete(const std::string& user) override;

private:
  std::optional<CredentialError> failure_for(Op op, const std::string& user) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  std::map<std::pair<Op, std::optional<std::string>>, CredentialError> failures_;
  std::vector<std::string> log_;
};

} // namespace quenbrix
