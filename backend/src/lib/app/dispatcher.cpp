/*
 * Takes a command call from its name to its one answer. dispatch_command finds the row, then runs
 * it in place or hands it to the task runtime; both ways lead to run_command, which reads the
 * arguments with extract_args and calls the plain or the deferred body. Failures and exceptions on
 * that path become failure answers, so the page hears back either way. The table does not change
 * after construction, which lets tasks hold pointers to its rows.
 */
#include "app/dispatcher.h"

#include <atomic>
#include <charconv>

namespace quenbrix {

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

std::string args_failure(const std::string& key, const std::string& name,
                         const std::string& detail) {
  return "invalid args `" + key + "` for command `" + name + "`: " + detail;
}

// Accepts a text such as "__CHANNEL__:7" and opens channel 7. The digits must reach the end of the
// text: for "__CHANNEL__:7x" the parse stops at the x and the value is refused, as it is when
// nothing follows the prefix.
Result<std::any> read_channel(const json::Json& value, const CommandCall& call) {
  Result<std::string> text = json::read_value<std::string>(value);
  if (!text) {
    return text.failure();
  }
  const std::string& reference = *text;
  std::uint64_t id = 0;
  const bool prefixed = reference.rfind(kChannelPrefix, 0) == 0;
  const char* first = reference.data() + kChannelPrefix.size();
  const char* last = reference.data() + reference.size();
  if (!prefixed || first == last || std::from_chars(first, last, id).ptr != last) {
    return fail("invalid channel value `" + reference +
                "`, expected a string in the `__CHANNEL__:ID` format");
  }
  // Checked before the call, because an empty std::function throws when it is called.
  if (!call.open_channel) {
    return fail("channels are not available to this caller");
  }
  return std::any(call.open_channel(id));
}

// The value is stored under exactly the type T, and std::any gives it back only for that same
// type, so the type chosen for a kind in read_arg must match the one its reader asks for.
template <class T> Result<std::any> read_as(const json::Json& value) {
  Result<T> read = json::read_value<T>(value);
  if (!read) {
    return read.failure();
  }
  return std::any(std::move(read).value());
}

Result<std::any> read_arg(const ArgSpec& arg, const json::Json& value, const CommandCall& call) {
  switch (arg.kind) {
  case ArgKind::string:
    return read_as<std::string>(value);
  case ArgKind::optional_string:
    return read_as<std::optional<std::string>>(value);
  case ArgKind::boolean:
    return read_as<bool>(value);
  case ArgKind::string_list:
    return read_as<std::vector<std::string>>(value);
  case ArgKind::message_list:
    return read_as<std::vector<json::Json>>(value);
  case ArgKind::record:
    return arg.read_record(value);
  case ArgKind::channel:
    return read_channel(value, call);
  }
  return fail("unknown argument kind");
}

json::OrderedJson failure_value(const std::string& text) { return json::OrderedJson(text); }

// Declared ahead because run_and_answer uses it before its definition.
void answer_call(const CommandCall& call, const CommandAnswer& answer);

void run_and_answer(const CommandSpec& spec, const CommandCall& call, CommandEnv& env) {
  // A placeholder: the try block or one of the handlers replaces it before it is sent.
  CommandAnswer answer = fail("");
  try {
    Result<CommandArgs> args = extract_args(spec, call);
    answer = args ? spec.body(*args, env) : CommandAnswer(args.failure());
  } catch (const std::exception& error) {
    answer = fail(std::string("command ") + spec.name + " failed: " + error.what());
  } catch (...) {
    answer = fail("command " + spec.name + " failed");
  }
  // Sent outside the try block, so an exception thrown while answering is not turned into a second
  // answer.
  answer_call(call, answer);
}

void answer_call(const CommandCall& call, const CommandAnswer& answer) {
  if (answer) {
    call.answer(true, *answer);
  } else {
    call.answer(false, failure_value(answer.error()));
  }
}

// The one answer of a deferred call. Whoever holds the last copy of its reply without having
// answered (a poll whose task threw, a timer dropped because no thread could take it) still
// answers: the page never waits for a call that nothing will finish.
class DeferredAnswer {
public:
  DeferredAnswer(CommandCall call, std::string name)
      : call_(std::move(call)), name_(std::move(name)) {}
  DeferredAnswer(const DeferredAnswer&) = delete;
  DeferredAnswer& operator=(const DeferredAnswer&) = delete;
  ~DeferredAnswer() { give(fail("command " + name_ + " ended without an answer")); }

  void give(const CommandAnswer& answer) {
    // The exchange returns the old value, so of several threads answering at once just one sees
    // false and sends; later answers are dropped.
    if (!answered_.exchange(true)) {
      answer_call(call_, answer);
    }
  }

private:
  CommandCall call_;
  std::string name_;
  std::atomic<bool> answered_{false};
};

void run_deferred(const CommandSpec& spec, const CommandCall& call, CommandEnv& env) {
  const std::string name = spec.name;
  auto answer = std::make_shared<DeferredAnswer>(call, name);
  // Copies of the reply share one answer object. If the body returns without keeping a copy, the
  // last owner goes away at the end of this function and the destructor answers.
  const CommandReply reply = [answer](CommandAnswer given) { answer->give(given); };
  try {
    Result<CommandArgs> args = extract_args(spec, call);
    if (!args) {
      reply(args.failure());
      return;
    }
    // The arguments and, in dispatch_command, the environment are locals that end soon after this
    // call returns. A body that goes on working later must copy what it needs from them.
    spec.deferred(*args, env, reply);
  } catch (const std::exception& error) {
    // If the body had already answered before it threw, this reply is ignored.
    reply(fail("command " + name + " failed: " + error.what()));
  } catch (...) {
    reply(fail("command " + name + " failed"));
  }
}

void run_command(const CommandSpec& spec, const CommandCall& call, CommandEnv& env) {
  if (spec.deferred) {
    run_deferred(spec, call, env);
  } else {
    run_and_answer(spec, call, env);
  }
}

} // namespace

Result<CommandArgs> extract_args(const CommandSpec& spec, const CommandCall& call) {
  CommandArgs args;
  for (const ArgSpec& arg : spec.args) {
    // Tested per argument, so a command without arguments still accepts a bytes payload.
    if (call.bytes_payload) {
      return fail(args_failure(arg.key, spec.name,
                               "command " + spec.name + " expected a value for key " + arg.key +
                                   " but the IPC call used a bytes payload"));
    }
    const auto found =
        call.args.is_object() ? call.args.find(arg.key) : call.args.end();
    if (!call.args.is_object() || found == call.args.end()) {
      // Handles just the absent key; a key that is present with a null goes through read_arg.
      if (arg.kind == ArgKind::optional_string) {
        args.set(arg.key, std::optional<std::string>());
        continue;
      }
      // For get_project without its id this reads: invalid args `id` for command `get_project`:
      // command get_project missing required key id.
      return fail(args_failure(arg.key, spec.name,
                               "command " + spec.name + " missing required key " + arg.key));
    }
    Result<std::any> value = read_arg(arg, *found, call);
    if (!value) {
      return fail(args_failure(arg.key, spec.name, value.error()));
    }
    args.set(arg.key, std::move(value).value());
  }
  return args;
}

CommandDispatcher::CommandDispatcher(std::vector<CommandSpec> table, Cancellations& cancellations,
                                     TaskRuntime& runtime)
    : table_(std::move(table)), cancellations_(cancellations), runtime_(runtime) {}

bool CommandDispatcher::dispatch_command(CommandCall call) {
  const CommandSpec* spec = nullptr;
  for (const CommandSpec& candidate : table_) {
    if (candidate.name == call.name) {
      spec = &candidate;
      break;
    }
  }
  // The refusal comes before anything is run or answered, so the shell is free to answer the call
  // itself.
  if (spec == nullptr || (!spec->body && !spec->deferred)) {
    return false;
  }
  if (spec->runs == Runs::main_thread) {
    CommandEnv env{call.app, cancellations_, runtime_};
    run_command(*spec, call, env);
    return true;
  }
  // The answer slot stays here too, for the call's failure when no worker can take it.
  const auto answer = call.answer;
  // The task keeps this and a pointer into the table, so the dispatcher must outlive the tasks it
  // starts.
  Status spawned = runtime_.spawn([this, spec, call = std::move(call)]() mutable {
    CommandEnv env{call.app, cancellations_, runtime_};
    run_command(*spec, call, env);
  });
  // The call was moved into the task, so the kept answer slot is used. One answer per call depends
  // on a failed spawn not running the task.
  if (!spawned) {
    answer(false, failure_value(spawned.error()));
  }
  return true;
}

} // namespace quenbrix
