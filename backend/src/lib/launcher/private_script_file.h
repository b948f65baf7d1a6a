#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace quenbrix::launcher {

// A script written into a folder of its own that only this user can enter (mode 0700,
// under $XDG_RUNTIME_DIR, else the temporary folder, named after this process), so no
// other local user can swap it between writing and running. The folder goes with the
// object; one left by a killed program goes at the next write.
class PrivateScriptFile {
public:
  // Writes `text` unchanged into `file_name` in a fresh folder; the failure is the system's
  // text.
  static Result<PrivateScriptFile> write(std::string_view file_name, std::string_view text);
  ~PrivateScriptFile();
  PrivateScriptFile(PrivateScriptFile&& other) noexcept
      : folder_(std::exchange(other.folder_, {})), path_(std::move(other.path_)) {}
  PrivateScriptFile& operator=(PrivateScriptFile&&) = delete;

  const std::filesystem::path& path() const { return path_; }

private:
  PrivateScriptFile(std::filesystem::path folder, std::filesystem::path path)
      : folder_(std::move(folder)), path_(std::move(path)) {}

  std::filesystem::path folder_; // empty once moved from
  std::filesystem::path path_;
};

// Where the private folder is made: $XDG_RUNTIME_DIR when it names a folder by an absolute
// path, else the system's temporary folder.
std::filesystem::path private_folder_base();

// Removes the script folders under `base` that are this user's and whose program has
// ended without removing them (killed, say). The folder's name holds the program's id.
void remove_abandoned_script_folders(const std::filesystem::path& base);

} // namespace quenbrix::launcher
