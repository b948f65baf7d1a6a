#pragma once

#include <memory>

#include "secrets/credential_store.h"
#include "secrets/memory_credential_store.h"

namespace quenbrix::testing {

// Installs a fresh in-memory credential store (and so an empty `Secrets` cache) for the
// lifetime of the object.
class MemorySecrets {
public:
  MemorySecrets() : store_(std::make_shared<MemoryCredentialStore>()) {
    install_credential_store(store_);
  }
  ~MemorySecrets() { install_credential_store(nullptr); }
  MemorySecrets(const MemorySecrets&) = delete;
  MemorySecrets& operator=(const MemorySecrets&) = delete;

  MemoryCredentialStore& store() { return *store_; }
  MemoryCredentialStore* operator->() { return store_.get(); }

private:
  std::shared_ptr<MemoryCredentialStore> store_;
};

} // namespace quenbrix::testing
