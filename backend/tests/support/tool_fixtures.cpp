#include "support/tool_fixtures.h"

#include <stdexcept>

#include "json/json_writer.h"

namespace quenbrix::testing {

bool StatusChannel::send(const json::OrderedJson& message) {
  if (throw_on_send) {
    throw std::runtime_error("channel closed");
  }
  if (refuse) {
    return false;
  }
  std::lock_guard guard(mutex_);
  messages_.push_back(message);
  return true;
}

std::vector<std::string> StatusChannel::messages() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> texts;
  for (const json::OrderedJson& message : messages_) {
    texts.push_back(json::write_compact(message));
  }
  return texts;
}

std::vector<std::string> StatusChannel::statuses() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> texts;
  for (const json::OrderedJson& message : messages_) {
    if (message.value("type", "") == "Status") {
      texts.push_back(message.value("data", ""));
    }
  }
  return texts;
}

ToolTurn::ToolTurn() {
  context.app = app;
  context.workspace_dir = workspace.path().string();
}

std::string ToolTurn::call(std::string_view name, const json::Json& arguments) {
  return tools::run_tool_call(context, cache, channel, name, arguments);
}

} // namespace quenbrix::testing
