/*
 * Ties tool calls to one app, workspace, cache and channel, so that successive calls on a turn
 * share them.
 */
#include "support/tool_fixtures.h"

namespace quenbrix::testing {

ToolTurn::ToolTurn() {
  context.app = app;
  context.workspace_dir = workspace.path().string();
}

std::string ToolTurn::call(std::string_view name, const json::Json& arguments) {
  return tools::run_tool_call(context, cache, channel, name, arguments);
}

} // namespace quenbrix::testing
