#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/channel.h"

namespace quenbrix::testing {

// A channel that keeps every message as its compact JSON text, in the order sent.
class RecordingChannel final : public Channel {
public:
  bool send(const json::OrderedJson& message) override;
  std::vector<std::string> messages() const;
  // When set, every send is refused (the page has gone); refused messages are not kept.
  bool refuse = false;
  // When set, every send throws.
  bool throw_on_send = false;

private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

} // namespace quenbrix::testing
