#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace quenbrix {

// One mutex per file path, for as long as the process runs. Two users of one file take the
// same mutex.
class PathLocks {
public:
  std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& path);

private:
  std::mutex registry_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<std::mutex>> registry_;
};

// Serializes a whole load-change-save of one store file. Stores take it around their
// read-modify-write; write_atomic takes no lock, so holding this one while writing is safe.
std::unique_lock<std::mutex> lock_store(const std::filesystem::path& store_file);

} // namespace quenbrix
