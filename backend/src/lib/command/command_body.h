#pragma once

#include <functional>
#include <memory>

#include "cancel/cancellations.h"
#include "command/command_args.h"
#include "host/app_handle.h"
#include "runtime/task_runtime.h"
#include "json/json_writer.h"

// What a command body is given and what it gives back. Bodies include this, never the table
// that lists them.
namespace quenbrix {

// What the dispatcher hands every body besides the page's arguments.
struct CommandEnv {
  std::shared_ptr<AppHandle> app;
  Cancellations& cancellations;
  // For work that waits without holding a worker: timers and further tasks.
  TaskRuntime& runtime;
};

// A JSON value, or for a large answer the same written as JSON text by the body.
using CommandAnswer = Result<json::Outgoing>;
using CommandBody = std::function<CommandAnswer(const CommandArgs&, CommandEnv&)>;
// Answers a deferred command; only its first call counts. Callable from any thread.
using CommandReply = std::function<void(CommandAnswer)>;
// A body that answers later through `reply` instead of holding its worker until it has the
// answer: it sets its work going (a timer, another task) and returns. It must copy what it
// keeps of the arguments and the environment.
using DeferredBody = std::function<void(const CommandArgs&, CommandEnv&, CommandReply)>;

} // namespace quenbrix
