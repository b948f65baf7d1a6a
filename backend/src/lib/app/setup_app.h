#pragma once

#include "host/app_handle.h"

namespace quenbrix {

// Runs once on the main thread when the event loop starts, before any command is served:
// resolves and creates the data folder, records it for the usage ledger and the price
// table, and migrates older key layouts. Never fails; every failure is ignored here.
void setup_app(AppHandle& app);

} // namespace quenbrix
