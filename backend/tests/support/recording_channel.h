#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/channel.h"

namespace quenbrix::testing {

// A page channel that keeps every message as the compact JSON text the page would receive,
// in the order sent, and can refuse, throw or react to a message.
class RecordingChannel final : public Channel {
public:
  bool send(const json::OrderedJson& message) override;
  std::vector<std::string> messages() const;
  // The texts of the Status events, in order.
  std::vector<std::string> statuses() const;
  // When set, every send is refused (the page has gone); refused messages are not kept.
  std::atomic<bool> refuse = false;
  // When set, every send throws.
  std::atomic<bool> throw_on_send = false;
  // Called with the text of each message kept, after keeping it (outside the lock).
  std::function<void(const std::string&)> on_message;

private:
  mutable std::mutex mutex_;
  std::vector<json::OrderedJson> messages_;
};

} // namespace quenbrix::testing
