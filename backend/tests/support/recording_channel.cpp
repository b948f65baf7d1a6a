#include "support/recording_channel.h"

#include <stdexcept>

#include "json/json_writer.h"

namespace quenbrix::testing {

bool RecordingChannel::send(const json::OrderedJson& message) {
  if (throw_on_send) {
    throw std::runtime_error("channel broke");
  }
  if (refuse) {
    return false;
  }
  std::lock_guard guard(mutex_);
  messages_.push_back(json::write_compact(message));
  return true;
}

std::vector<std::string> RecordingChannel::messages() const {
  std::lock_guard guard(mutex_);
  return messages_;
}

} // namespace quenbrix::testing
