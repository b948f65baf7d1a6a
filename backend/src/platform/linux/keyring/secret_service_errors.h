#pragma once

#include <glib.h>

#include "secrets/credential_store.h"

namespace quenbrix {

// Sorts a libsecret / GDBus failure into the store's kinds: the bus, the service or the
// collection being unreachable (no session bus, nobody owns org.freedesktop.secrets, a
// locked or missing collection) is `no_storage`; anything else is `platform_failure`.
CredentialError secret_service_error(const GError* error);

} // namespace quenbrix
