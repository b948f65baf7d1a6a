#include "storage/data_dir.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "storage/file_error.h"

namespace quenbrix {

Result<std::filesystem::path> default_app_data_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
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
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return fail(describe_file_error(error));
  }
  if (!std::filesystem::is_directory(folder, error)) {
    return fail(describe_file_error(std::make_error_code(std::errc::not_a_directory)));
  }
  return {};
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
