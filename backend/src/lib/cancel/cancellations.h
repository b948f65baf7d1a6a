#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quenbrix {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Request id -> shared cancelled flag. A stop may arrive before its request registers:
// the entry is then created already set, and the request sees it at its first look.
class Cancellations {
public:
  // The id's flag, inserting a cleared one when the id has none.
  CancelFlag cancel_flag(const std::string& request_id);
  void remove(const std::string& request_id);
  std::size_t size() const;
  bool contains(const std::string& request_id) const;

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, CancelFlag> flags_;
};

// Removes the request's entry when the request's work ends, however it ends.
class CancelGuard {
public:
  CancelGuard(Cancellations& registry, std::optional<std::string> request_id)
      : registry_(registry), request_id_(std::move(request_id)) {}
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard() {
    if (request_id_) {
      registry_.remove(*request_id_);
    }
  }

private:
  Cancellations& registry_;
  std::optional<std::string> request_id_;
};

inline bool is_cancelled(const CancelFlag& flag) {
  return flag && flag->load(std::memory_order_relaxed);
}

// The body of the cancel_request command.
void cancel_request(Cancellations& registry, const std::string& request_id);

} // namespace quenbrix
