#pragma once

#include <string>
#include <vector>

#include "cancel/cancellations.h"
#include "command/command_body.h"
#include "command/command_call.h"
#include "runtime/task_runtime.h"

// The rows of the command table and the dispatcher that serves them: the one place that knows
// each command's name, its arguments and where it runs.
namespace quenbrix {

enum class Runs { main_thread, task };

struct CommandSpec {
  std::string name;
  Runs runs;
  std::vector<ArgSpec> args;
  // Empty while the command is not served (and has no deferred body): the call is then left
  // to the shell.
  CommandBody body;
  DeferredBody deferred{};
};

class CommandDispatcher {
public:
  CommandDispatcher(std::vector<CommandSpec> table, Cancellations& cancellations,
                    TaskRuntime& runtime);

  // Takes the call and answers it exactly once when the name is a served command; false
  // (nothing answered) otherwise, and the shell rejects it with "Command {name} not found".
  bool dispatch_command(CommandCall call);

private:
  const std::vector<CommandSpec> table_;
  Cancellations& cancellations_;
  TaskRuntime& runtime_;
};

// Reads the call's arguments as the command's row lists them, or gives the argument failure text.
Result<CommandArgs> extract_args(const CommandSpec& spec, const CommandCall& call);

} // namespace quenbrix
