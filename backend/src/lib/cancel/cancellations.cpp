/*
 * Keeps one shared cancel flag per request id behind a mutex; the flags themselves are atomic and
 * are read without it.
 */
#include "cancel/cancellations.h"

namespace quenbrix {

CancelFlag Cancellations::cancel_flag(const std::string& request_id) {
  std::lock_guard guard(mutex_);
  CancelFlag& flag = flags_[request_id];
  // A new id starts with a null pointer, filled before the lock is released.
  if (!flag) {
    flag = std::make_shared<std::atomic<bool>>(false);
  }
  return flag;
}

// A holder of the flag can go on using it, since ownership is shared.
void Cancellations::remove(const std::string& request_id) {
  std::lock_guard guard(mutex_);
  flags_.erase(request_id);
}

std::size_t Cancellations::size() const {
  std::lock_guard guard(mutex_);
  return flags_.size();
}

bool Cancellations::contains(const std::string& request_id) const {
  std::lock_guard guard(mutex_);
  return flags_.count(request_id) != 0;
}

void cancel_request(Cancellations& registry, const std::string& request_id) {
  registry.cancel_flag(request_id)->store(true, std::memory_order_relaxed);
}

} // namespace quenbrix
