/*
 * Drives commands through the dispatcher and checks how each call ends: resolved, rejected with an
 * exact text, or left unhandled for the shell. A call is looked up by name, its arguments are
 * checked against the table entry, and its body then runs on the main thread or as a TaskRuntime
 * task, answering through a callback that the tests turn into a future. Tables of probe bodies let
 * throwing, blocking and deferred work be set off at will. The timers that deferred bodies depend
 * on are also checked on TaskRuntime itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <system_error>
#include <thread>

#include "json/json_writer.h"
#include "settings/memory_settings.h"
#include "support/command_harness.h"

namespace quenbrix {
namespace {

using testing::Answer;
using testing::CommandHarness;
using json::Json;

TEST(CommandTable, HasTheFortyTwoCommandsWithEightOnTheMainThread) {
  const std::vector<CommandSpec> table = command_table();
  EXPECT_EQ(table.size(), 42u);
  std::vector<std::string> main_thread;
  for (const CommandSpec& spec : table) {
    if (spec.runs == Runs::main_thread) {
      main_thread.push_back(spec.name);
    }
  }
  EXPECT_EQ(main_thread,
            (std::vector<std::string>{"cancel_request", "get_memory_settings",
                                      "set_memory_settings", "save_image", "get_history_settings",
                                      "set_history_settings", "get_usage_summary", "reset_usage"}));
}

TEST(Dispatcher, UnknownOrMisspelledNamesAreLeftToTheShell) {
  CommandHarness harness;
  // The lookup is exact: the beginning of a real name, another letter case and a trailing space
  // each miss.
  for (const std::string name : {"get_usage", "GET_MEMORY_SETTINGS", "get_memory_settings "}) {
    EXPECT_FALSE(harness.call(name).handled) << name;
  }
  EXPECT_EQ(command_not_found_text("get_usage"), "Command get_usage not found");
}

struct ArgCase {
  std::string command;
  Json args;
  std::string failure;
};

TEST(Dispatcher, ArgumentFailureTexts) {
  // A required string refuses null as a wrong type rather than as missing. Settings may also come
  // as an array read by position: the lone 1 is tried as the first field and fails as a string,
  // and four elements are more than it takes.
  const std::vector<ArgCase> cases = {
      {"cancel_request", Json::object(),
       "invalid args `requestId` for command `cancel_request`: command cancel_request missing "
       "required key requestId"},
      {"cancel_request", Json{{"requestId", 7}},
       "invalid args `requestId` for command `cancel_request`: invalid type: integer `7`, "
       "expected a string"},
      {"cancel_request", Json{{"requestId", nullptr}},
       "invalid args `requestId` for command `cancel_request`: invalid type: null, expected a "
       "string"},
      {"set_memory_settings", Json::object(),
       "invalid args `settings` for command `set_memory_settings`: command set_memory_settings "
       "missing required key settings"},
      {"set_memory_settings", Json{{"settings", "x"}},
       "invalid args `settings` for command `set_memory_settings`: invalid type: string \"x\", "
       "expected struct MemorySettings"},
      {"set_memory_settings", Json{{"settings", {{"auto_memory", nullptr}}}},
       "invalid args `settings` for command `set_memory_settings`: invalid type: null, expected "
       "a boolean"},
      {"set_memory_settings", Json{{"settings", {{"about_you", 3.5}}}},
       "invalid args `settings` for command `set_memory_settings`: invalid type: floating point "
       "`3.5`, expected a string"},
      {"set_memory_settings", Json{{"settings", Json::parse(R"(["a", "b", true, 1])")}},
       "invalid args `settings` for command `set_memory_settings`: invalid length 4, expected "
       "fewer elements in array"},
      {"set_memory_settings", Json{{"settings", Json::parse(R"([1])")}},
       "invalid args `settings` for command `set_memory_settings`: invalid type: integer `1`, "
       "expected a string"},
  };
  for (const ArgCase& c : cases) {
    CommandHarness harness;
    EXPECT_EQ(harness.call(c.command, c.args).failure(), c.failure) << c.command << " " << c.args;
  }
}

// A table with probes in place of real bodies, to check what the dispatcher itself does.
std::vector<CommandSpec> probe_table(std::function<void()> long_body) {
  auto echo = [](const CommandArgs& args, CommandEnv&) -> CommandAnswer {
    json::OrderedJson out = json::OrderedJson::object();
    out["key"] = args.string("key");
    return out;
  };
  // Every entry gives a name, where it runs, its arguments and its body. The entry named unbuilt
  // has an empty body, and get_memory_settings is the real command, able to answer on the main
  // thread while probes hold their tasks.
  return {
      {"echo", Runs::task, {string_arg("key")}, echo},
      {"hold", Runs::task, {}, [long_body](const CommandArgs&, CommandEnv&) -> CommandAnswer {
         long_body();
         return json::OrderedJson(nullptr);
       }},
      {"options",
       Runs::task,
       {optional_string_arg("requestId"), boolean_arg("webSearch"), message_list_arg("messages"),
        string_list_arg("texts"), channel_arg("onEvent")},
       [](const CommandArgs& args, CommandEnv&) -> CommandAnswer {
         // An ordered object writes its keys in insertion order, which lets the test compare the
         // compact text.
         json::OrderedJson out = json::OrderedJson::object();
         out["requestId"] = args.optional_string("requestId").value_or("<none>");
         out["webSearch"] = args.boolean("webSearch");
         // Reports the count alone, and the elements may be of mixed types: 1, "x" and null pass
         // and give 3.
         out["messages"] = args.messages("messages").size();
         out["texts"] = args.strings("texts");
         args.channel("onEvent")->send("first");
         return out;
       }},
      {"throws", Runs::task, {}, [](const CommandArgs&, CommandEnv&) -> CommandAnswer {
         throw std::runtime_error("boom");
       }},
      {"unbuilt", Runs::task, {}, {}},
      {"get_memory_settings", Runs::main_thread, {}, get_memory_settings_command},
  };
}

TEST(Dispatcher, ArgumentKindsAreReadAsThePageSendsThem) {
  CommandHarness harness(probe_table([] {}));
  // Extra keys are let through, and the number after __CHANNEL__: picks the channel, so the body's
  // message turns up on channel 12.
  Answer answer = harness.call(
      "options", Json{{"webSearch", false}, {"messages", Json::array({1, "x", nullptr})},
                      {"texts", {"a", "b"}}, {"onEvent", "__CHANNEL__:12"}, {"ignored", 1}});
  ASSERT_TRUE(answer.resolved) << answer.failure();
  EXPECT_EQ(json::write_compact(answer.value),
            R"({"requestId":"<none>","webSearch":false,"messages":3,"texts":["a","b"]})");
  EXPECT_EQ(harness.channel(12)->messages().size(), 1u);

  // Arguments are checked in the order the table declares them and the first failure is the
  // answer: the last case also lacks messages, texts and onEvent, yet only requestId is named.
  // Elements of texts are checked too, so ["a",2] fails on the 2.
  const std::vector<std::pair<Json, std::string>> failures = {
      {Json{{"webSearch", 1}, {"messages", Json::array()}, {"texts", Json::array()},
            {"onEvent", "__CHANNEL__:1"}},
       "invalid args `webSearch` for command `options`: invalid type: integer `1`, expected a "
       "boolean"},
      {Json{{"messages", Json::array()}, {"texts", Json::array()}, {"onEvent", "__CHANNEL__:1"}},
       "invalid args `webSearch` for command `options`: command options missing required key "
       "webSearch"},
      {Json{{"webSearch", true}, {"messages", Json::object()}, {"texts", Json::array()},
            {"onEvent", "__CHANNEL__:1"}},
       "invalid args `messages` for command `options`: invalid type: map, expected a sequence"},
      {Json{{"webSearch", true}, {"messages", Json::array()}, {"texts", {"a", 2}},
            {"onEvent", "__CHANNEL__:1"}},
       "invalid args `texts` for command `options`: invalid type: integer `2`, expected a string"},
      {Json{{"webSearch", true}, {"messages", Json::array()}, {"texts", Json::array()},
            {"onEvent", "channel 1"}},
       "invalid args `onEvent` for command `options`: invalid channel value `channel 1`, expected "
       "a string in the `__CHANNEL__:ID` format"},
      {Json{{"requestId", 5}, {"webSearch", true}},
       "invalid args `requestId` for command `options`: invalid type: integer `5`, expected a "
       "string"},
  };
  for (const auto& [args, failure] : failures) {
    EXPECT_EQ(harness.call("options", args).failure(), failure) << args;
  }
  // Null counts as absent for an optional argument, unlike for the required requestId of
  // cancel_request.
  Answer with_null = harness.call("options", Json{{"requestId", nullptr},
                                                  {"webSearch", true},
                                                  {"messages", Json::array()},
                                                  {"texts", Json::array()},
                                                  {"onEvent", "__CHANNEL__:2"}});
  EXPECT_EQ(with_null.value["requestId"], "<none>");
}

TEST(Dispatcher, BytesPayloadIsRefusedAtTheFirstArgument) {
  // Declared ahead of the dispatcher that is built on them, so both are destroyed after it.
  Cancellations cancellations;
  TaskRuntime runtime(1);
  CommandDispatcher dispatcher(probe_table([] {}), cancellations, runtime);
  // std::promise cannot be copied; sharing it keeps the callback that captures it copyable.
  auto promise = std::make_shared<std::promise<Answer>>();
  CommandCall call;
  call.name = "echo";
  call.bytes_payload = true;
  call.app = std::make_shared<testing::TestApp>();
  call.answer = [promise](bool resolved, const json::Outgoing& value) {
    promise->set_value(Answer{true, resolved, value.value()});
  };
  ASSERT_TRUE(dispatcher.dispatch_command(call));
  EXPECT_EQ(promise->get_future().get().failure(),
            "invalid args `key` for command `echo`: command echo expected a value for key key but "
            "the IPC call used a bytes payload");
}

TEST(Dispatcher, ABodyThatThrowsAnswersWithAFailureInsteadOfEndingTheProgram) {
  CommandHarness harness(probe_table([] {}));
  EXPECT_EQ(harness.call("throws").failure(), "command throws failed: boom");
  EXPECT_EQ(harness.call("echo", Json{{"key", "still served"}}).value["key"], "still served");
}

TEST(Dispatcher, ACallNoThreadCanBeStartedForFailsWithATextInsteadOfEndingTheProgram) {
  // Declared before the runtime, whose thread starter reads it by reference, so that it outlives
  // it.
  std::atomic<bool> refuse{true};
  TaskRuntime runtime(256, [&](std::function<void()> body) {
    if (refuse) {
      // The same error std::thread raises when the system can start no more threads.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  });
  Cancellations cancellations;
  CommandDispatcher dispatcher(probe_table([] {}), cancellations, runtime);
  // Each run makes a fresh promise, because one can be set only once, and puts the outcome in
  // front of the value so that resolved and rejected calls compare as plain text.
  const auto call_echo = [&] {
    auto answered = std::make_shared<std::promise<std::string>>();
    CommandCall call;
    call.name = "echo";
    call.args = Json{{"key", "k"}};
    call.app = std::make_shared<testing::TestApp>();
    call.answer = [answered](bool resolved, const json::Outgoing& value) {
      answered->set_value((resolved ? "resolved " : "rejected ") +
                          json::write_compact(value.value()));
    };
    std::future<std::string> answer = answered->get_future();
    EXPECT_TRUE(dispatcher.dispatch_command(std::move(call)));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return answer.get();
  };
  // The failure is a JSON string, hence the escaped quotes, and what follows the colon is the
  // platform's wording for the error code.
  EXPECT_EQ(call_echo(),
            "rejected \"could not start a thread for the command: Resource temporarily "
            "unavailable\"");
  refuse = false;
  // The same runtime serves the call once threads can start again, so the refused attempt left
  // nothing behind that blocks it.
  EXPECT_EQ(call_echo(), R"(resolved {"key":"k"})");
}

TEST(Dispatcher, ACommandWithoutABodyIsLeftToTheShell) {
  CommandHarness harness(probe_table([] {}));
  EXPECT_FALSE(harness.call("unbuilt").handled);
}

TEST(Dispatcher, LongTasksDoNotDelayOtherCommands) {
  // Captured by reference in the body below, so these must be declared before the harness and
  // outlive it.
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> holding{0};
  CommandHarness harness(probe_table([&] {
    ++holding;
    std::unique_lock lock(mutex);
    released_cv.wait(lock, [&] { return released; });
  }));
  std::vector<std::future<Answer>> held;
  for (int i = 0; i < 24; ++i) {
    held.push_back(harness.start("hold"));
  }
  // The held ones go on only after these answered: queued behind them, these never would.
  Answer quick = harness.call("echo", Json{{"key", "k"}}, std::chrono::seconds(60));
  // EXPECT rather than ASSERT: leaving early would skip the release below and strand the held
  // bodies.
  EXPECT_TRUE(quick.resolved) << quick.failure();
  Answer settings = harness.call("get_memory_settings", Json::object(), std::chrono::seconds(60));
  EXPECT_TRUE(settings.resolved) << settings.failure();
  {
    // Setting the flag under the mutex keeps a body from checking it, missing the notification and
    // then sleeping for good.
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  for (auto& answer : held) {
    EXPECT_TRUE(answer.get().resolved);
  }
  EXPECT_EQ(holding, 24);
}

TEST(Dispatcher, MainThreadCommandsAnswerBeforeDispatchReturns) {
  CommandHarness harness;
  std::future<Answer> answer = harness.start("get_memory_settings");
  // A zero wait only polls, so ready means the answer was set before start returned.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

} // namespace
} // namespace quenbrix

namespace quenbrix {
namespace {

TEST(TaskRuntime, TimedTasksRunOnceTheirDelayHasPassedAndNoSooner) {
  TaskRuntime runtime;
  std::mutex mutex;
  std::condition_variable ran_cv;
  std::map<int, std::chrono::steady_clock::duration> ran_after;
  const auto started = std::chrono::steady_clock::now();
  const auto record = [&](int delay_ms) {
    // delay_ms is copied because the parameter is gone by the time the timer fires; the other
    // captures are locals of the test.
    return [&, delay_ms] {
      std::lock_guard lock(mutex);
      ran_after[delay_ms] = std::chrono::steady_clock::now() - started;
      ran_cv.notify_all();
    };
  };
  for (const int delay_ms : {60, 20, 40}) {
    runtime.spawn_after(std::chrono::milliseconds(delay_ms), record(delay_ms));
  }
  runtime.spawn_after(std::chrono::hours(1), record(3'600'000));
  std::unique_lock lock(mutex);
  // Waiting releases the mutex, which the timers need to record themselves. The hour-long one is
  // not among the 3 expected.
  ASSERT_TRUE(
      ran_cv.wait_for(lock, std::chrono::seconds(30), [&] { return ran_after.size() == 3; }));
  for (const auto& [delay_ms, after] : ran_after) {
    EXPECT_GE(after, std::chrono::milliseconds(delay_ms)) << delay_ms;
  }
  lock.unlock();
  // Four were set and three have run, which leaves the one due in an hour.
  EXPECT_EQ(runtime.pending_timers(), 1U);
}

TEST(TaskRuntime, TimersNotYetDueEndWithTheRuntime) {
  // Shared with the timer's closure, so it can still be read after the runtime is gone.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    TaskRuntime runtime;
    // Leaving the block destroys the runtime, which must drop the timer rather than wait the hour
    // out.
    runtime.spawn_after(std::chrono::hours(1), [ran] { *ran = true; });
  }
  EXPECT_FALSE(*ran);
}

TEST(Dispatcher, ADeferredBodyAnswersLaterOnceAndFreesItsWorkerMeanwhile) {
  std::vector<CommandSpec> table;
  // The body slot is empty and deferred is set instead, so the command answers through its reply
  // and not by returning a value.
  CommandSpec later{"later", Runs::task, {string_arg("key")}, {}, {}};
  later.deferred = [](const CommandArgs& args, CommandEnv& env, CommandReply reply) {
    // Read now and captured by value: args is a reference that need not stay valid until the timer
    // fires.
    const std::string key = args.string("key");
    env.runtime.spawn_after(std::chrono::milliseconds(10), [key, reply] {
      reply(json::OrderedJson("late " + key));
      // Only the first reply counts; this one must have no effect on the answer.
      reply(json::OrderedJson("again"));
    });
  };
  CommandSpec throws{"throws_later", Runs::task, {}, {}, {}};
  throws.deferred = [](const CommandArgs&, CommandEnv&, CommandReply) {
    throw std::runtime_error("boom");
  };
  table.push_back(later);
  table.push_back(throws);
  CommandHarness harness(table);
  const Answer answer = harness.call("later", Json{{"key", "k"}});
  ASSERT_TRUE(answer.resolved) << answer.failure();
  EXPECT_EQ(answer.value, "late k");
  // A deferred command reports bad arguments, and a throw before its first step, in the same words
  // as an ordinary one.
  EXPECT_EQ(harness.call("later", Json::object()).failure(),
            "invalid args `key` for command `later`: command later missing required key key");
  EXPECT_EQ(harness.call("throws_later").failure(), "command throws_later failed: boom");
}

TEST(Dispatcher, ADeferredCallWhoseWorkEndsWithoutAnsweringStillAnswers) {
  std::vector<CommandSpec> table;
  // A later step that throws on its worker, and one that drops its reply unanswered.
  CommandSpec throws{"step_throws", Runs::task, {}, {}, {}};
  throws.deferred = [](const CommandArgs&, CommandEnv& env, CommandReply reply) {
    // Capturing reply, though the step does not use it, keeps it alive until the step itself is
    // destroyed.
    env.runtime.spawn_after(std::chrono::milliseconds(1), [reply] {
      throw std::runtime_error("lost");
    });
  };
  CommandSpec drops{"step_drops", Runs::task, {}, {}, {}};
  drops.deferred = [](const CommandArgs&, CommandEnv& env, CommandReply reply) {
    // mutable lets the step clear its own copy; once no copy is left, no answer can come any more.
    env.runtime.spawn_after(std::chrono::milliseconds(1), [reply]() mutable { reply = {}; });
  };
  table.push_back(throws);
  table.push_back(drops);
  CommandHarness harness(table);
  // The exception's own text, lost, is not passed on: both ways of ending unanswered give the same
  // message.
  EXPECT_EQ(harness.call("step_throws").failure(), "command step_throws ended without an answer");
  EXPECT_EQ(harness.call("step_drops").failure(), "command step_drops ended without an answer");
}

} // namespace
} // namespace quenbrix
