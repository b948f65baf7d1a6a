#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "support/recording_channel.h"
#include "support/test_app.h"

namespace quenbrix::testing {

struct Answer {
  bool handled = false;
  bool resolved = false;
  json::OrderedJson value;

  // The failure text of a rejected call, "<resolved>" otherwise.
  std::string failure() const;
  // The value as compact JSON.
  std::string compact() const;
};

// The program's dispatcher over a test application, answering calls into futures.
class CommandHarness {
public:
  explicit CommandHarness(std::vector<CommandSpec> table = command_table());

  // Dispatches and waits for the answer (up to `timeout`).
  Answer call(const std::string& name, json::Json args = json::Json::object(),
              std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Dispatches without waiting.
  std::future<Answer> start(const std::string& name, json::Json args = json::Json::object());

  std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
  Cancellations cancellations;
  // Channels the page opened, by callback id.
  std::shared_ptr<RecordingChannel> channel(std::uint64_t id);
  // The runtime the commands run on.
  TaskRuntime& runtime() { return runtime_; }

private:
  std::mutex channels_mutex_;
  std::map<std::uint64_t, std::shared_ptr<RecordingChannel>> channels_;
  TaskRuntime runtime_;
  CommandDispatcher dispatcher_;
};

} // namespace quenbrix::testing
