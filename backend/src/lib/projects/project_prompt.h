#pragma once

#include <optional>
#include <string>

#include "host/app_handle.h"

namespace quenbrix {

// The project's part of a chat turn's system message: its trimmed instructions under a
// header naming the project, then every file with content that is not blank. None when the
// project cannot be loaded or has neither; never a failure.
std::optional<std::string> project_prompt_block(const AppHandle& app,
                                                const std::string& project_id);

} // namespace quenbrix
