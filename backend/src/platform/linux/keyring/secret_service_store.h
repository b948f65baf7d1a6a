#pragma once

#include <memory>

#include "secrets/credential_store.h"

namespace quenbrix {

// The credential store on the Secret Service of the session bus. Each entry is one item of
// the default collection with the attributes service = com.tervok.quenbrix and user =
// the entry's user name, holding the value as UTF-8 text. The bus is reached at the first
// operation, not here, so creating the store never fails.
std::shared_ptr<CredentialStore> make_secret_service_store();

} // namespace quenbrix
