/*
 * Finds the app's data folder, creates folders on demand, and keeps one recorded path for the
 * whole process. Lookups through `app_data_dir` ask the `AppHandle` and create the folder on each
 * call; the recorded path is separate, set by the first `record_data_dir` and empty until then.
 */
#include "storage/data_dir.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

#include "storage/file_error.h"

namespace quenbrix {

Result<std::filesystem::path> default_app_data_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // An unset, empty or relative value is passed over, and HOME gets the same test.
  if (data_home != nullptr && data_home[0] == '/') {
    return std::filesystem::path(data_home) / kAppIdentifier;
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
  }
  return fail("unknown path");
}

Status create_folder(const std::filesystem::path& folder) {
  // Every folder made here is the user's alone; one that exists keeps its mode.
  if (::mkdir(folder.c_str(), 0700) == 0) {
    return {};
  }
  int error = errno;
  const std::filesystem::path parent = folder.parent_path();
  // With only /a present, /a/b/c fails with ENOENT, the recursion makes /a/b, and c is tried
  // again. An empty parent, or one equal to the folder, ends the recursion.
  if (error == ENOENT && !parent.empty() && parent != folder) {
    if (Status made = create_folder(parent); !made) {
      return made;
    }
    if (::mkdir(folder.c_str(), 0700) == 0) {
      return {};
    }
    error = errno;
  }
  struct stat info {};
  // Also reached when someone else made the folder between the two attempts. `stat` follows links,
  // so a link to a folder counts as one; a plain file gives ENOTDIR.
  if (error == EEXIST && ::stat(folder.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? Status{} : fail(describe_errno(ENOTDIR));
  }
  return fail(describe_errno(error));
}

Result<std::filesystem::path> app_data_dir(const AppHandle& app) {
  Result<std::filesystem::path> folder = app.resolve_app_data_dir();
  if (!folder) {
    return folder;
  }
  if (Status created = create_folder(*folder); !created) {
    return created.failure();
  }
  return folder;
}

Result<std::filesystem::path> app_data_path(const AppHandle& app, const std::string& name) {
  Result<std::filesystem::path> folder = app_data_dir(app);
  if (!folder) {
    return folder;
  }
  return *folder / name;
}

namespace {
std::once_flag data_dir_once;
std::optional<std::filesystem::path> data_dir_cell;
std::atomic<bool> data_dir_set{false};
} // namespace

void record_data_dir(const std::filesystem::path& folder) {
  std::call_once(data_dir_once, [&] {
    data_dir_cell = folder;
    // Stored after the path is written: a reader that sees true through the acquire load also sees
    // the complete path.
    data_dir_set.store(true, std::memory_order_release);
  });
}

std::optional<std::filesystem::path> recorded_data_dir() {
  if (!data_dir_set.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  return data_dir_cell;
}

} // namespace quenbrix
