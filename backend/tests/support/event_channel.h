#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/channel.h"

namespace quenbrix::testing {

// A chat channel that keeps every message as the compact JSON text the page would receive,
// in the order sent, and can refuse, throw or react to a message.
class EventChannel final : public Channel {
public:
  bool send(const json::OrderedJson& message) override;
  std::vector<std::string> messages() const;
  // When set, every send is refused (the page has gone); refused messages are not kept.
  bool refuse = false;
  // When set, every send throws.
  bool throw_on_send = false;
  // Called with the text of each message kept, after keeping it (outside the lock).
  std::function<void(const std::string&)> on_message;

private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

} // namespace quenbrix::testing
