#pragma once

#include <functional>

#include "core/result.h"
#include "shell/app_manifest.h"

namespace quenbrix {

inline constexpr int kStartupFailureExitCode = 101;
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Builds the application context on a thread of its own with an 8 MiB stack and waits for
// it. When the thread cannot be made, or the build fails or throws, a line goes to standard
// error and the process ends at once with exit code 101.
AppManifest build_context_or_exit(const std::function<Result<AppManifest>()>& build);

// Ends the process at once: what is still running on worker threads is dropped, and no
// destructor of a global runs under its feet.
[[noreturn]] void end_process(int exit_code);

} // namespace quenbrix
