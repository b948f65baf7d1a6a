#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "host/app_handle.h"

namespace quenbrix {

// The file holding a conversation's compaction: "compactions/{safe id}.json" in the data
// folder, the "compactions" folder created on the way. Fails with "invalid id", or the
// shell's or the file system's text.
Result<std::filesystem::path> compaction_path(const AppHandle& app,
                                              std::string_view conversation_id);

} // namespace quenbrix
