/*
 * Serialises each accepted message, stores the text under a mutex and then hands it to the
 * optional callback. Throwing is checked before refusing, so it wins when both are set.
 */
#include "support/event_channel.h"

#include <stdexcept>

#include "json/json_writer.h"

namespace quenbrix::testing {

bool EventChannel::send(const json::OrderedJson& message) {
  if (throw_on_send) {
    throw std::runtime_error("channel broke");
  }
  if (refuse) {
    return false;
  }
  const std::string text = json::write_compact(message);
  {
    // The lock ends before the callback runs, so the callback may call messages() without
    // deadlocking.
    std::lock_guard guard(mutex_);
    messages_.push_back(text);
  }
  if (on_message) {
    on_message(text);
  }
  return true;
}

std::vector<std::string> EventChannel::messages() const {
  std::lock_guard guard(mutex_);
  return messages_;
}

} // namespace quenbrix::testing
