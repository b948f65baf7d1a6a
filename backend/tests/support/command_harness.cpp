/*
 * Lets a test call commands by name through the real dispatcher and wait for what they answer.
 * Each call gets a promise that its answer callback fulfils, and channels are made on first use
 * and kept by id.
 */
#include "support/command_harness.h"

#include "json/json_writer.h"

namespace quenbrix::testing {

std::string Answer::failure() const {
  if (!handled) {
    return "<not handled>";
  }
  if (resolved) {
    return "<resolved>";
  }
  return value.is_string() ? value.get<std::string>() : json::write_compact(value);
}

std::string Answer::compact() const {
  return json::write_compact(value);
}

CommandHarness::CommandHarness(std::vector<CommandSpec> table)
    : dispatcher_(std::move(table), cancellations, runtime_) {}

std::shared_ptr<RecordingChannel> CommandHarness::channel(std::uint64_t id) {
  std::lock_guard guard(channels_mutex_);
  // The same id gives the same channel, whether the test or the command asks first.
  auto& slot = channels_[id];
  if (!slot) {
    slot = std::make_shared<RecordingChannel>();
  }
  return slot;
}

std::future<Answer> CommandHarness::start(const std::string& name, json::Json args) {
  // Shared with the callback, which may run after this function has returned or after call has
  // stopped waiting.
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> future = promise->get_future();
  CommandCall call;
  call.name = name;
  call.args = std::move(args);
  call.app = app;
  call.open_channel = [this](std::uint64_t id) -> ChannelPtr { return channel(id); };
  call.answer = [promise](bool resolved, const json::Outgoing& value) {
    promise->set_value(Answer{true, resolved, value.value()});
  };
  if (!dispatcher_.dispatch_command(std::move(call))) {
    // No command took the call, so the default Answer, with handled false, keeps the future from
    // waiting forever.
    promise->set_value(Answer{});
  }
  return future;
}

Answer CommandHarness::call(const std::string& name, json::Json args,
                            std::chrono::milliseconds timeout) {
  std::future<Answer> future = start(name, std::move(args));
  if (future.wait_for(timeout) != std::future_status::ready) {
    return Answer{true, false, json::OrderedJson("<timed out>")};
  }
  return future.get();
}

} // namespace quenbrix::testing
