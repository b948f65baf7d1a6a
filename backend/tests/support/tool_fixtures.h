#pragma once

#include <memory>
#include <string>

#include "support/recording_channel.h"
#include "support/test_app.h"
#include "tools/tool_executor.h"

namespace quenbrix::testing {

// A turn's context around a temporary workspace folder and a scripted shell.
struct ToolTurn {
  ToolTurn();
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
  TempDir workspace;
  tools::ToolContext context;
  tools::ToolResultCache cache;
  RecordingChannel channel;

  std::string call(std::string_view name, const json::Json& arguments);
};

} // namespace quenbrix::testing
