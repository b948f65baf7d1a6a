#pragma once

#include <filesystem>
#include <optional>

#include "core/result.h"
#include "host/app_handle.h"

namespace quenbrix {

inline constexpr const char* kAppIdentifier = "com.tervok.quenbrix";

// The per-user data folder on this platform: $XDG_DATA_HOME/com.tervok.quenbrix, or
// ~/.local/share/com.tervok.quenbrix; "unknown path" when neither can be told.
Result<std::filesystem::path> default_app_data_dir();

// Looks the folder up through the shell and creates it with its parents. Nothing is
// cached: a removed folder is created again at the next use.
Result<std::filesystem::path> app_data_dir(const AppHandle& app);

// The same, joined with `name` (a file or folder directly inside it).
Result<std::filesystem::path> app_data_path(const AppHandle& app, const std::string& name);

// Creates a folder with its missing parents, each readable by the user alone (0700); an
// existing folder is left as it is. The failure text is the system's.
Status create_folder(const std::filesystem::path& folder);

// The folder recorded once at start-up, read by the usage ledger and the price table only.
void record_data_dir(const std::filesystem::path& folder);
std::optional<std::filesystem::path> recorded_data_dir();

} // namespace quenbrix
