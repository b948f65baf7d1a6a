/*
 * Messages are stored as JSON values under a mutex and turned into compact text when they are read
 * back. The throw and refuse switches are looked at first, so a send that fails keeps nothing.
 */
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
  {
    std::lock_guard guard(mutex_);
    messages_.push_back(message);
  }
  // The lock is released by now, so the callback may itself call messages() or statuses().
  if (on_message) {
    on_message(json::write_compact(message));
  }
  return true;
}

std::vector<std::string> RecordingChannel::messages() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> texts;
  for (const json::OrderedJson& message : messages_) {
    texts.push_back(json::write_compact(message));
  }
  return texts;
}

std::vector<std::string> RecordingChannel::statuses() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> texts;
  for (const json::OrderedJson& message : messages_) {
    if (message.value("type", "") == "Status") {
      texts.push_back(message.value("data", ""));
    }
  }
  return texts;
}

} // namespace quenbrix::testing
