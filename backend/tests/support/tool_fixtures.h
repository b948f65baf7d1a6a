#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/channel.h"
#include "support/test_app.h"
#include "tools/tool_executor.h"

namespace quenbrix::testing {

// Keeps what the tools send on the chat channel.
class StatusChannel final : public Channel {
public:
  bool send(const json::OrderedJson& message) override;
  // Every message as its compact JSON text.
  std::vector<std::string> messages() const;
  // The texts of the Status events, in order.
  std::vector<std::string> statuses() const;
  // When set, every send is refused (the page has gone) and nothing is kept.
  bool refuse = false;
  // When set, every send throws.
  bool throw_on_send = false;

private:
  mutable std::mutex mutex_;
  std::vector<json::OrderedJson> messages_;
};

// A turn's context around a temporary workspace folder and a scripted shell.
struct ToolTurn {
  ToolTurn();
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
  TempDir workspace;
  tools::ToolContext context;
  tools::ToolResultCache cache;
  StatusChannel channel;

  std::string call(std::string_view name, const json::Json& arguments);
};

} // namespace quenbrix::testing
