#include "storage/path_locks.h"


namespace quenbrix {

namespace {

std::filesystem::path lock_key(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return (error ? path : absolute).lexically_normal();
}

} // namespace

std::shared_ptr<std::mutex> PathLocks::lock_for(const std::filesystem::path& path) {
  const std::filesystem::path key = lock_key(path);
  std::lock_guard guard(registry_mutex_);
  auto& slot = registry_[key];
  if (!slot) {
    slot = std::make_shared<std::mutex>();
  }
  return slot;
}

std::unique_lock<std::mutex> lock_store(const std::filesystem::path& store_file) {
  static PathLocks store_locks;
  // The mutex lives in the registry for the whole process, so the reference stays valid.
  return std::unique_lock<std::mutex>(*store_locks.lock_for(store_file));
}

} // namespace quenbrix
