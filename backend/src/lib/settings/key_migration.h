#pragma once

#include "host/app_handle.h"

namespace quenbrix {

// Moves keys of older layouts into `Secrets`: the one-key-per-entry credentials of the
// same service, and the plaintext key fields of settings.json. A key already in `Secrets`
// is never overwritten. Legacy entries that were read are deleted and the settings' key
// fields emptied, but only once `Secrets` holds the result. Never fails: whatever goes
// wrong is left in place for the next start.
void migrate_keys(AppHandle& app);

} // namespace quenbrix
