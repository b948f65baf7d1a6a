#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/channel.h"
#include "cancel/cancellations.h"
#include "commands/command_args.h"
#include "runtime/task_runtime.h"

namespace quenbrix {

// What the dispatcher hands every body besides the page's arguments.
struct CommandEnv {
  std::shared_ptr<AppHandle> app;
  Cancellations& cancellations;
  // For work that waits without holding a worker: timers and further tasks.
  TaskRuntime& runtime;
};

using CommandAnswer = Result<json::OrderedJson>;
using CommandBody = std::function<CommandAnswer(const CommandArgs&, CommandEnv&)>;
// Answers a deferred command; only its first call counts. Callable from any thread.
using CommandReply = std::function<void(CommandAnswer)>;
// A body that answers later through `reply` instead of holding its worker until it has the
// answer: it sets its work going (a timer, another task) and returns. It must copy what it
// keeps of the arguments and the environment.
using DeferredBody = std::function<void(const CommandArgs&, CommandEnv&, CommandReply)>;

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

// One call as the shell delivers it.
struct CommandCall {
  std::string name;
  json::Json args = json::Json::object();
  // The page sent raw bytes instead of an argument object.
  bool bytes_payload = false;
  std::shared_ptr<AppHandle> app;
  // Opens the page's channel with this callback id; called while the arguments are read.
  std::function<ChannelPtr(std::uint64_t callback_id)> open_channel;
  // Answers the call once, from any thread: resolved with the value, or rejected with it.
  std::function<void(bool resolved, const json::OrderedJson& value)> answer;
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

// The text the shell rejects an unknown command with.
std::string command_not_found_text(const std::string& name);

// Reads the call's arguments as the command's row lists them, or gives the argument failure text.
Result<CommandArgs> extract_args(const CommandSpec& spec, const CommandCall& call);

} // namespace quenbrix
