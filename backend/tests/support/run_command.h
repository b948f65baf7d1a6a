#pragma once

#include <memory>
#include <string>

#include "app/app_handle.h"
#include "cancel/cancellations.h"
#include "json/decoder.h"

namespace quenbrix::testing {

// What a command answered: the value, or the failure text.
struct CommandOutcome {
  bool ok = false;
  json::OrderedJson value;
  std::string error;
};

// Runs one command of the program's table on the calling thread, arguments checked as the
// dispatcher checks them. `args` is the page's argument object as JSON text.
CommandOutcome run_command(const std::string& name, const std::string& args,
                           std::shared_ptr<AppHandle> app);

} // namespace quenbrix::testing
