/*
 * Runs whole chat turns against local fake servers and checks what goes to the model, what the
 * channel receives and what is written to stderr. A test queues the model's replies, calls turn,
 * and then reads the recorded requests and events. Each round sends the history, streams a reply
 * and runs its tool calls, whose results lead into the next round, until a reply is a plain
 * answer, the rounds run out or the user stops. The last tests call the argument parser and the
 * history trimmer directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <tuple>

#include "chat/chat_turn.h"
#include "chat/tool_loop.h"
#include "settings/app_settings.h"
#include "support/fake_chat_server.h"
#include "support/nested_json.h"
#include "support/recording_channel.h"
#include "support/test_app.h"

namespace quenbrix::chat {
namespace {

using nlohmann::json;
using testing::content_chunk;
using testing::cut_into;
using testing::nested_arrays;
using testing::nested_objects;
using testing::reasoning_chunk;
using testing::sse;
using testing::sse_answer;
using testing::sse_done;
using testing::sse_text;
using testing::usage_chunk;

const std::string done_event = R"({"type":"Done"})";

// The envelope is written by hand to keep "type" first, as a default nlohmann object would sort
// "data" before it. Only the text goes through dump, which adds its quotes and escapes.
std::string token_event(const std::string& text) {
  return R"({"type":"Token","data":)" + json(text).dump() + "}";
}
std::string status_event(const std::string& text) {
  return R"({"type":"Status","data":)" + json(text).dump() + "}";
}
std::string error_event(const std::string& text) {
  return R"({"type":"Error","data":)" + json(text).dump() + "}";
}

json user(const std::string& text) {
  return {{"role", "user"}, {"content", text}};
}

// One streamed piece of a native tool call; empty fields are left out.
json call_piece(int index, const std::string& id, const std::string& name,
                const std::string& arguments) {
  json call = {{"index", index}};
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  json function = json::object();
  if (!name.empty()) {
    function["name"] = name;
  }
  // Unlike id and name, the arguments are written even when empty, so a call can be sent with no
  // arguments text at all.
  function["arguments"] = arguments;
  call["function"] = function;
  return {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}};
}

// A round whose reply is one call, whole in one piece.
testing::ScriptedResponse call_reply(const std::string& id, const std::string& name,
                                     const std::string& arguments) {
  return sse_answer({sse(call_piece(0, id, name, arguments)) + sse_done});
}

// What the local search server's answer gives the model.
const std::string found_result = "[1] Found\nhttps://found\ntext\n\n";

// Holds one app, a model server and a search server for each test. The order of the members
// matters: workspace is derived from app and endpoint from server, so both must be declared after
// what they use. provider starts empty, which means no search tools until a test sets it, while
// the workspace folder exists from the start, so its tools are offered by default.
class ToolLoopTest : public ::testing::Test {
protected:
  ToolLoopTest() {
    http_options.connect_timeout = std::chrono::milliseconds(2000);
    http_options.read_timeout = std::chrono::milliseconds(5000);
    // The folder has to exist by the time a turn starts, because a setting that names a missing
    // folder counts as no workspace. Tests remove it to get a turn without workspace tools.
    std::filesystem::create_directories(workspace);
    use_workspace();
    testing::ScriptedResponse found = testing::ScriptedResponse::text(
        200, R"({"results":[{"title":"Found","url":"https://found","content":"text"}]})");
    found.content_type = "application/json";
    search.on("GET", "/search", found);
  }

  // A search provider on the local search server.
  tools::SearchProvider local_provider() const { return tools::SearXNG{search.url(), ""}; }

  // A separate void method is needed because ASSERT_TRUE returns from the function it is in, which
  // GoogleTest doesn't support in a constructor.
  void use_workspace() {
    ASSERT_TRUE(update_settings(app, [this](AppSettings& s) -> Status {
      // The padding makes these turns also depend on the path being trimmed.
      s.workspace_dir = "  " + workspace.string() + " ";
      return {};
    }));
  }

  // Stands in for what a turn would otherwise take from outside: a fixed key, no memories and no
  // project text. Usage is collected in recorded. The lambdas capture the fixture, so the returned
  // object must not be used after the test ends.
  ChatServices services() {
    ChatServices s;
    s.scaleway_key = []() -> Result<std::optional<std::string>> {
      return std::optional<std::string>("sk-test");
    };
    s.load_memories = [](const AppHandle&) -> Result<std::vector<MemoryItem>> {
      return std::vector<MemoryItem>{};
    };
    s.project_prompt_block = [](const AppHandle&, const std::string&) {
      return std::optional<std::string>();
    };
    s.record_ai_usage = [this](const std::string& model, std::uint64_t input,
                               std::uint64_t output) {
      std::lock_guard guard(mutex);
      recorded.emplace_back(model, input, output);
    };
    // The provider is read when the turn asks for it, so a test must set it before calling turn.
    s.resolve_search_provider = [this](const AppSettings&) { return provider; };
    s.http_options = http_options;
    return s;
  }

  // Runs one turn to its end, so requests and events can be checked as soon as it returns.
  // Settings are loaded anew for each turn. stderr is captured around the call and replaces the
  // diagnostics of the previous turn; GoogleTest allows one capture at a time, so a test must not
  // start its own around this.
  Status turn(std::vector<json> messages, bool web_search = false,
              const std::optional<std::string>& conversation_id = std::nullopt) {
    const Result<AppSettings> settings = load_settings(app);
    EXPECT_TRUE(settings);
    ::testing::internal::CaptureStderr();
    Status status = run_chat_turn(app, *settings, "sk-test", std::move(messages), std::nullopt,
                                  conversation_id, channel, cancel, web_search, services());
    diagnostics = ::testing::internal::GetCapturedStderr();
    return status;
  }

  // These are the messages of the current channel since it was created, so two turns on the same
  // channel add up.
  std::vector<std::string> events() const { return channel->messages(); }
  json body(std::size_t index) const { return server.request_body(index); }
  // The messages the model was sent in request `index`.
  json sent(std::size_t index) const { return body(index)["messages"]; }

  testing::TestApp app;
  std::filesystem::path workspace = app.root() / "workspace";
  testing::FakeChatServer server;
  testing::FakeHttpServer search;
  testing::ScopedEnv endpoint{"PENNORK_ENDPOINT", server.endpoint()};
  std::shared_ptr<testing::RecordingChannel> channel =
      std::make_shared<testing::RecordingChannel>();
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  net::HttpClientOptions http_options;
  std::optional<tools::SearchProvider> provider;
  std::string diagnostics;

  std::mutex mutex;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> recorded;
};

TEST_F(ToolLoopTest, CallSplitAcrossChunksRunsAndItsResultGoesBackSortedAndCompact) {
  // The three pieces share index 0 and join into {"expression":"6 * 7"}. The last piece brings
  // another id and name, but the first ones, call_1 and calculate, stay in force.
  const std::string first = sse(reasoning_chunk("hmm")) + sse(content_chunk("Let me compute.")) +
                            sse(call_piece(0, "call_1", "calculate", "{\"expre")) +
                            sse(call_piece(0, "", "", "ssion")) +
                            sse(call_piece(0, "other", "ignored", "\":\"6 * 7\"}")) +
                            sse(usage_chunk(100, 20)) + sse_done;
  // The reply is cut without regard to where its events end, so lines have to be put together
  // again across network chunks.
  server.answer_next(sse_answer(cut_into(first, 9)));
  server.answer_next(sse_answer({sse_text({"It is ", "42."})}));

  ASSERT_TRUE(turn({user("What is 6*7?")}));

  // Reasoning shows up only as the Thinking status, never as a token. Usage is the sum 100 + 20,
  // and the blank line separates the text of this round from the answer that follows the tool.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          status_event("\xF0\x9F\xA4\x94 Thinking\xE2\x80\xA6"),
                          token_event("Let me compute."), R"({"type":"Usage","data":120})",
                          token_event("\n\n"), status_event("\xF0\x9F\xA7\xAE Calculating: 6 * 7"),
                          token_event("It is "), token_event("42."), done_event}));
  EXPECT_EQ(recorded, (decltype(recorded){{"glm-5.2", 100, 20}}));

  const json round0 = body(0);
  EXPECT_EQ(round0["max_tokens"], 16384);
  EXPECT_EQ(round0["stream"], true);
  EXPECT_EQ(round0["stream_options"], json({{"include_usage", true}}));
  // Without a search provider nothing forces a tool, so the model chooses for itself.
  EXPECT_FALSE(round0.contains("tool_choice"));
  std::vector<std::string> offered;
  for (const json& tool : round0["tools"]) {
    offered.push_back(tool["function"]["name"]);
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"calculate", "list_workspace_files",
                                               "read_workspace_file", "write_workspace_file"}));
  // The workspace note stands in the engine's system message.
  ASSERT_EQ(sent(0).size(), 2U);
  EXPECT_EQ(sent(0)[0]["role"], "system");

  // The raw body is searched because parsing it would sort the keys again and hide a wrong order.
  const std::string raw = server.requests().at(1).body;
  EXPECT_NE(raw.find(R"({"content":"Let me compute.","role":"assistant","tool_calls":[)"
                     R"({"function":{"arguments":"{\"expression\":\"6 * 7\"}","name":"calculate"},)"
                     R"("id":"call_1","type":"function"}]},)"
                     R"({"content":"6 * 7 = 42","role":"tool","tool_call_id":"call_1"}])"),
            std::string::npos)
      << raw;
  // "Let me compute." is 15 bytes; the reasoning text isn't part of the count. The answer in round
  // 1, "It is 42.", is 9.
  EXPECT_NE(diagnostics.find("[search] round 0: content=15B visible=15B tool_calls=1\n"),
            std::string::npos)
      << diagnostics;
  EXPECT_NE(diagnostics.find("[search] round 1: content=9B visible=9B tool_calls=0\n"),
            std::string::npos);
}

TEST_F(ToolLoopTest, ProviderForcesTheFirstSearchAndTheSeventhSearchIsRefused) {
  provider = local_provider();
  // Rounds 0-4: one search each; round 5: two searches (the sixth runs, the seventh is
  // refused) and a fetch that still runs; round 6 answers.
  for (int i = 0; i < 5; ++i) {
    // The queries differ, so none of these searches is answered from the cache.
    server.answer_next(call_reply("s" + std::to_string(i), "web_search",
                                  R"({"query":"q)" + std::to_string(i) + "\"}"));
  }
  server.answer_next(
      sse_answer({sse(call_piece(0, "s5", "web_search", R"({"query":"q5"})")) +
                  sse(call_piece(1, "s6", "web_search", R"({"query":"q6"})")) +
                  sse(call_piece(2, "f1", "fetch_page", R"({"url":"x"})")) + sse_done}));
  server.answer_next(sse_answer({sse_text({"Done searching."})}));

  ASSERT_TRUE(turn({user("Find it")}, true));
  ASSERT_EQ(server.requests().size(), 7U);

  // The search is forced in the first round only. If the choice stayed in later requests, the
  // model could never give an answer.
  EXPECT_EQ(body(0)["tool_choice"],
            json::parse(R"({"type":"function","function":{"name":"web_search"}})"));
  // Six tools are the three of the web set and the four of the workspace set, with calculate
  // shared between them.
  EXPECT_EQ(body(0)["tools"].size(), 6U);
  for (std::size_t i = 1; i < 7; ++i) {
    EXPECT_FALSE(body(i).contains("tool_choice")) << i;
  }

  // The budget note: once four searches ran (searches left 2), and from the sixth round on.
  const auto note_of = [this](std::size_t i) -> std::string {
    const json messages = sent(i);
    const json& last = messages.back();
    return last["role"] == "system" ? last["content"].get<std::string>() : std::string();
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(note_of(i), "") << i;
  }
  // The numbers are searches left out of six and rounds left out of eight. Round 4 follows four
  // searches, giving 6 - 4 = 2 and 8 - 4 = 4; round 6 has 0 searches and 2 rounds left.
  EXPECT_EQ(note_of(4), budget_note(2, 4));
  EXPECT_EQ(note_of(5), budget_note(1, 3));
  EXPECT_EQ(note_of(6), budget_note(0, 2));
  EXPECT_TRUE(note_of(6).starts_with("You're low on research budget (about 0 web search(es) and "
                                     "2 step(s) left). Start concluding"));
  // The note goes to the round only, not into the history.
  EXPECT_EQ(sent(6).size(), sent(5).size() - 1 + 4 + 1);

  const json last = sent(6);
  const std::size_t n = last.size() - 1; // without the note
  // Results follow the order of the calls, and the refused one also gets a message under its own
  // id, so no call stays unanswered.
  EXPECT_EQ(last[n - 3]["content"], found_result);
  EXPECT_EQ(last[n - 3]["tool_call_id"], "s5");
  EXPECT_EQ(last[n - 2]["content"], search_limit_result);
  EXPECT_EQ(last[n - 2]["tool_call_id"], "s6");
  EXPECT_EQ(last[n - 1]["tool_call_id"], "f1");
  // The fetch after the refused search still ran: it fails because "x" is no URL, not because of
  // the limit.
  EXPECT_TRUE(last[n - 1]["content"].get<std::string>().starts_with(
      "Could not fetch the page: invalid URL. Interactive pages"));

  const std::vector<std::string> sent_events = events();
  EXPECT_EQ(std::count(sent_events.begin(), sent_events.end(), status_event(search_limit_status)),
            1);
}

TEST_F(ToolLoopTest, RepeatedSearchesFromTheCacheStillCountTowardsTheLimit) {
  provider = local_provider();
  for (int i = 0; i < 7; ++i) {
    // With the same arguments throughout, only the first call searches and the next five come from
    // the cache. They use up the six all the same, so the seventh is refused.
    server.answer_next(call_reply("s" + std::to_string(i), "web_search", R"({"query":"same"})"));
  }
  server.answer_next(sse_answer({sse_text({"ok"})}));
  ASSERT_TRUE(turn({user("Find")}, true));
  const json last = sent(7);
  // Before the budget note: the refused seventh call, its assistant message, the sixth.
  EXPECT_EQ(last[last.size() - 2]["content"], search_limit_result);
  EXPECT_TRUE(
      last[last.size() - 4]["content"].get<std::string>().ends_with("don't repeat it again.]"));
}

TEST_F(ToolLoopTest, EighthRoundStillCallingToolsEndsWithTheExhaustedPass) {
  for (int i = 0; i < 8; ++i) {
    // The expressions run from 0+1 to 7+1, so no result carries the reuse note.
    server.answer_next(call_reply("c" + std::to_string(i), "calculate",
                                  R"({"expression":")" + std::to_string(i) + "+1\"}"));
  }
  server.answer_next(sse_answer({sse_text({"Final."})}));

  ASSERT_TRUE(turn({user("Count")}));
  // Eight rounds and one closing pass make nine requests. The pass leaves the tools out, so the
  // model can only answer in text, but it keeps the token limit of a tool round.
  ASSERT_EQ(server.requests().size(), 9U);
  const json pass = body(8);
  EXPECT_FALSE(pass.contains("tools"));
  EXPECT_FALSE(pass.contains("tool_choice"));
  EXPECT_EQ(pass["max_tokens"], 16384);
  EXPECT_EQ(pass["messages"].back(), json({{"role", "user"}, {"content", exhausted_pass_prompt}}));
  // The eighth round's call ran: its result precedes the prompt.
  const json& before = pass["messages"][pass["messages"].size() - 2];
  EXPECT_EQ(before["tool_call_id"], "c7");
  EXPECT_EQ(before["content"], "7+1 = 8");
  EXPECT_EQ(events().back(), done_event);
  EXPECT_EQ(events()[events().size() - 2], token_event("Final."));
}

TEST_F(ToolLoopTest, RoundWithNothingToShowRunsTheForcedPass) {
  // Thinking alone leaves nothing to show, so the question is asked again without tools. The
  // second reply never closes its think tag, and the text after the tag counts as hidden too.
  server.answer_next(sse_answer({sse_text({"<think>only thinking</think>"})}));
  server.answer_next(sse_answer({sse_text({"<think>again"})}));

  ASSERT_TRUE(turn({user("Hi")}));
  ASSERT_EQ(server.requests().size(), 2U);
  const json pass = body(1);
  EXPECT_FALSE(pass.contains("tools"));
  EXPECT_EQ(pass["max_tokens"], 8192);
  // The reply that showed nothing isn't added to the history: the pass gets the same messages as
  // round 0.
  EXPECT_EQ(pass["messages"], sent(0));
  // "<think>again" is 7 + 5 = 12 bytes.
  EXPECT_NE(diagnostics.find("[search] forced no-tools pass also invisible (12B raw)\n"),
            std::string::npos)
      << diagnostics;
  // Two empty passes still end the turn as a success, with an error event before Done.
  EXPECT_EQ(events().back(), done_event);
  EXPECT_EQ(events()[events().size() - 2], error_event(empty_answer_error));
}

TEST_F(ToolLoopTest, CallWrittenIntoTheTextIsSalvagedButNotWhenTextComesFirst) {
  // The call stands in the content, not in the tool_calls field. Only thinking precedes it, so it
  // is run; in the next reply "Five. " comes first, and that makes the reply an answer.
  const std::string leaked = "<think>x</think><tool_call>calculate\n<arg_key>expression</arg_key>"
                             "<arg_value> 2 + 3 </arg_value></tool_call>";
  server.answer_next(sse_answer({sse_text({leaked})}));
  server.answer_next(sse_answer({sse_text({"Five. <tool_call>calculate\n<arg_key>expression"
                                           "</arg_key><arg_value>9</arg_value>"})}));

  ASSERT_TRUE(turn({user("2+3?")}));
  ASSERT_EQ(server.requests().size(), 2U);
  const json messages = sent(1);
  ASSERT_GE(messages.size(), 2U);
  // The reply goes back word for word, thinking included. The result follows as a user message,
  // because a call taken from text has no id that a tool message could refer to.
  EXPECT_EQ(messages[messages.size() - 2], json({{"role", "assistant"}, {"content", leaked}}));
  EXPECT_EQ(
      messages.back(),
      json({{"role", "user"},
            {"content", "[Results of your calculate call]\n2 + 3 = 5\n\nContinue the task with "
                        "these results \xE2\x80\x94 call more tools if needed, or give the "
                        "final answer."}}));
  EXPECT_NE(diagnostics.find("[search] round 0: salvaged leaked calculate call\n"),
            std::string::npos);
  // The second reply's text is the answer; its call is not run.
  const std::vector<std::string> sent_events = events();
  EXPECT_EQ(std::count(sent_events.begin(), sent_events.end(),
                       status_event("\xF0\x9F\xA7\xAE Calculating: 9")),
            0);
  EXPECT_EQ(sent_events.back(), done_event);
}

TEST_F(ToolLoopTest, SalvagedSearchIsNeverCountedOrRefused) {
  provider = local_provider();
  // Six searches use up the limit, so a native call in the next round would be refused.
  for (int i = 0; i < 6; ++i) {
    server.answer_next(call_reply("s" + std::to_string(i), "web_search",
                                  R"({"query":"q)" + std::to_string(i) + "\"}"));
  }
  // The call names no tool and has only a query, which is enough for it to be taken as a
  // web_search.
  server.answer_next(sse_answer({sse_text({"<tool_call>{\"query\":\"leaked\"}"})}));
  server.answer_next(sse_answer({sse_text({"ok"})}));
  ASSERT_TRUE(turn({user("Find")}, true));
  const json messages = sent(7);
  // The message before the budget note holds the result. The first line with its newline is 34
  // bytes and "[1] Found" is 9, hence 43.
  EXPECT_EQ(messages[messages.size() - 2]["content"].get<std::string>().substr(0, 43),
            "[Results of your web_search call]\n[1] Found");
}

TEST_F(ToolLoopTest, MalformedArgumentsAreSentBackWithoutRunningAndDoNotCountAsASearch) {
  provider = local_provider();
  // Three ways to be malformed: no text at all, broken JSON, and valid JSON that isn't an object.
  server.answer_next(sse_answer({sse(call_piece(0, "a", "web_search", "")) +
                                 sse(call_piece(1, "b", "calculate", "{\"expression\": 1+}")) +
                                 sse(call_piece(2, "c", "calculate", "[1]")) + sse_done}));
  server.answer_next(sse_answer({sse_text({"Sorry."})}));

  ASSERT_TRUE(turn({user("Hi")}, true));
  const json messages = sent(1);
  const std::size_t n = messages.size();
  // The history carries "{}" in place of text that doesn't parse, so the arguments sent back to
  // the model are valid JSON again.
  EXPECT_EQ(messages[n - 4]["tool_calls"][0]["function"]["arguments"], "{}");
  EXPECT_EQ(messages[n - 3]["content"], malformed_arguments_result("web_search"));
  EXPECT_EQ(messages[n - 2]["content"], malformed_arguments_result("calculate"));
  EXPECT_EQ(messages[n - 1]["content"], malformed_arguments_result("calculate"));
  EXPECT_TRUE(malformed_arguments_result("calculate")
                  .starts_with("Your calculate call's arguments were not valid JSON and were "
                               "not executed. Re-send"));
  EXPECT_NE(diagnostics.find("[search] round 0: web_search call had malformed arguments (0B)\n"),
            std::string::npos);
  // The count is of the raw text as it arrived: {"expression": 1+} is 18 bytes.
  EXPECT_NE(diagnostics.find("[search] round 0: calculate call had malformed arguments (18B)\n"),
            std::string::npos);
  // No search ran, so round 1 has no budget note.
  EXPECT_EQ(messages.back()["role"], "tool");
}

TEST_F(ToolLoopTest, ArgumentsNestedTooDeepAreMalformedAndTheTurnGoesOn) {
  // The brackets are balanced, so it is the depth alone that makes these arguments unusable.
  const std::string arguments = R"({"path":"x","content":)" + nested_arrays(60000) + "}";
  // Makes sure that the helper really built the depth: 60000 opening and 60000 closing brackets.
  ASSERT_GT(arguments.size(), 120000U);
  server.answer_next(call_reply("deep", "write_workspace_file", arguments));
  server.answer_next(sse_answer({sse_text({"Sorry."})}));

  ASSERT_TRUE(turn({user("Save it")}));
  const json messages = sent(1);
  const std::size_t n = messages.size();
  EXPECT_EQ(messages[n - 2]["tool_calls"][0]["function"]["arguments"], "{}");
  EXPECT_EQ(messages[n - 1],
            json({{"role", "tool"},
                  {"tool_call_id", "deep"},
                  {"content", malformed_arguments_result("write_workspace_file")}}));
  EXPECT_NE(
      diagnostics.find("[search] round 0: write_workspace_file call had malformed arguments (" +
                       std::to_string(arguments.size()) + "B)\n"),
      std::string::npos);
  // A write that ran would have opened a dialog, so none shown means that the call went no further
  // than parsing.
  EXPECT_TRUE(app.dialogs_.shown().empty());
  EXPECT_EQ(events().back(), done_event);
}

TEST_F(ToolLoopTest, CallWrittenIntoTheTextWithArgumentsNestedTooDeepIsAnsweredAsMalformed) {
  // The same rule must hold for a call found in the text. Its tool name can still be read despite
  // the depth, so the answer names the right tool.
  const std::string leaked =
      R"(<tool_call>{"name":"write_workspace_file","arguments":)" + nested_objects(100000) + "}";
  server.answer_next(sse_answer({sse_text({leaked})}));
  server.answer_next(sse_answer({sse_text({"Sorry."})}));

  ASSERT_TRUE(turn({user("Save it")}));
  const json messages = sent(1);
  ASSERT_GE(messages.size(), 2U);
  EXPECT_EQ(messages[messages.size() - 2], json({{"role", "assistant"}, {"content", leaked}}));
  EXPECT_EQ(messages.back(),
            json({{"role", "user"},
                  {"content",
                   salvaged_call_message("write_workspace_file",
                                         malformed_arguments_result("write_workspace_file"))}}));
  EXPECT_TRUE(app.dialogs_.shown().empty());
  EXPECT_EQ(events().back(), done_event);
}

TEST_F(ToolLoopTest, ToolThatThrowsGivesTheModelAFailureTextAndTheTurnGoesOn) {
  server.answer_next(call_reply("w", "write_workspace_file", R"({"path":"a.txt","content":"x"})"));
  server.answer_next(sse_answer({sse_text({"It failed."})}));
  // The exception comes from the confirmation dialog, in the middle of the tool. Its text goes to
  // stderr only; the model gets a general message, and the turn goes on to the next round.
  app.dialogs_.throw_next("the desktop went away");

  ASSERT_TRUE(turn({user("Save it")}));
  EXPECT_EQ(sent(1).back(),
            json({{"role", "tool"},
                  {"tool_call_id", "w"},
                  {"content", "The write_workspace_file tool ran into an internal error and gave "
                              "no result. Briefly tell the user it failed and work with what you "
                              "have."}}));
  EXPECT_NE(diagnostics.find("[tool] write_workspace_file call failed: the desktop went away\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(workspace / "a.txt"));
  EXPECT_EQ(events().back(), done_event);
}

TEST_F(ToolLoopTest, StopDuringAToolEndsAtTheNextRoundAndSkipsTheRestOfTheReply) {
  server.answer_next(
      sse_answer({sse(call_piece(0, "a", "calculate", R"({"expression":"1+1"})")) +
                  sse(call_piece(1, "b", "calculate", R"({"expression":"2+2"})")) + sse_done}));
  // The status is sent before the tool finishes, so the stop falls within the first call. That
  // call isn't interrupted, but the second is skipped and no further request is made.
  channel->on_message = [this](const std::string& message) {
    if (message.find("Calculating") != std::string::npos) {
      cancel->store(true);
    }
  };

  ASSERT_TRUE(turn({user("Hi")}));
  EXPECT_EQ(server.requests().size(), 1U);
  // No blank-line token appears here, as the reply had no text to separate from what follows.
  EXPECT_EQ(events(), (std::vector<std::string>{status_event("\xF0\x9F\xA7\xAE Calculating: 1+1"),
                                                done_event}));
}

TEST_F(ToolLoopTest, StopAtTheStartSendsOnlyDone) {
  cancel->store(true);
  // A stop counts as a normal end: the turn succeeds and the channel still gets its Done, though
  // the model was never asked.
  ASSERT_TRUE(turn({user("Hi")}));
  EXPECT_EQ(events(), std::vector<std::string>{done_event});
  EXPECT_EQ(server.requests().size(), 0U);
}

TEST_F(ToolLoopTest, WriteCallAsksTheUserAndWritesOnlyWhenConfirmed) {
  const std::string arguments = R"({"path":"notes/report.md","content":"# Report\n"})";
  std::filesystem::create_directories(workspace / "notes");
  server.answer_next(call_reply("w1", "write_workspace_file", arguments));
  server.answer_next(
      call_reply("w2", "write_workspace_file", R"({"path":"other.md","content":"no"})"));
  server.answer_next(sse_answer({sse_text({"Saved one."})}));
  // The answers are used in the order they were queued, so the first write is confirmed and the
  // second declined.
  app.dialogs_.answer_next("Create");
  app.dialogs_.answer_next("Cancel");

  ASSERT_TRUE(turn({user("Save it")}));

  EXPECT_EQ(testing::read_file(workspace / "notes" / "report.md"), "# Report\n");
  EXPECT_FALSE(std::filesystem::exists(workspace / "other.md"));
  const std::vector<MessageDialog> shown = app.dialogs_.shown();
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_EQ(shown[0].title, "Create this file?");
  // "# Report\n" is 9 bytes with its newline. The refusal below also reaches the model as a tool
  // result, so it can tell the user what was saved and what wasn't.
  EXPECT_EQ(sent(1).back()["content"], "Wrote 9 bytes to notes/report.md.");
  EXPECT_TRUE(sent(2).back()["content"].get<std::string>().starts_with(
      "The user declined to write other.md."));
}

TEST_F(ToolLoopTest, ToolsNotOfferedInTheTurnAreNotRunWhateverWayTheModelCallsThem) {
  // Web search off: the workspace tools and the calculator are offered, the web tools not.
  const std::string page = search.url("/search");
  server.answer_next(
      sse_answer({sse(call_piece(0, "f", "fetch_page", json({{"url", page}}).dump())) +
                  sse(call_piece(1, "s", "web_search", R"({"query":"news"})")) +
                  sse(call_piece(2, "c", "calculate", R"({"expression":"2+3"})")) +
                  sse(call_piece(3, "u", "Calculate", R"({"expression":"2+3"})")) + sse_done}));
  server.answer_next(sse_answer({sse_text(
      {"<tool_call>{\"name\":\"fetch_page\",\"arguments\":{\"url\":\"" + page + "\"}}"})}));
  server.answer_next(sse_answer({sse_text({"Done."})}));

  ASSERT_TRUE(turn({user("Read that page")}));
  const json round1 = sent(1);
  const std::size_t n = round1.size();
  EXPECT_EQ(round1[n - 4]["content"], not_offered_result("fetch_page"));
  EXPECT_EQ(round1[n - 3]["content"], not_offered_result("web_search"));
  EXPECT_EQ(round1[n - 2]["content"], "2+3 = 5");
  // A name that no tool has is told apart from a known tool that isn't offered: "Calculate" in
  // capitals gets the unknown-tool answer instead.
  EXPECT_EQ(round1[n - 1]["content"], "Unknown tool: Calculate.");
  EXPECT_EQ(sent(2).back()["content"],
            salvaged_call_message("fetch_page", not_offered_result("fetch_page")));
  EXPECT_EQ(not_offered_result("fetch_page"),
            "The fetch_page tool is not available in this turn, so the call was not run. Use "
            "only the tools you were given.");
  // No page was read and no search made: only the calculator said anything.
  EXPECT_TRUE(search.requests().empty());
  EXPECT_EQ(channel->statuses(), std::vector<std::string>{"\xF0\x9F\xA7\xAE Calculating: 2+3"});
  EXPECT_EQ(events().back(), done_event);
}

TEST_F(ToolLoopTest, AWriteInATurnWithoutWorkspaceToolsAsksNobodyAndWritesNothing) {
  // With the folder gone, the setting no longer counts and only the three tools of the web set are
  // offered. The write is then turned down before any dialog opens.
  std::filesystem::remove_all(workspace);
  provider = local_provider();
  server.answer_next(call_reply("w", "write_workspace_file", R"({"path":"a.txt","content":"x"})"));
  server.answer_next(sse_answer({sse_text({"ok"})}));
  ASSERT_TRUE(turn({user("Hi")}, true));
  EXPECT_EQ(body(0)["tools"].size(), 3U);
  EXPECT_EQ(sent(1).back()["content"], not_offered_result("write_workspace_file"));
  EXPECT_TRUE(app.dialogs_.shown().empty());
}

// A call whose arguments lost a piece on the way (a line too long to take) is not run, even
// though what is left of it parses.
TEST_F(ToolLoopTest, ACallThatLostALineOfTheStreamIsMalformedEvenWhenTheRestParses) {
  // The filler alone is as long as the bound, so the event line around it is too long and is
  // dropped from the stream.
  const std::string dropped = std::string(glm::max_stream_line_bytes, 'x');
  // Without the lost piece the arguments read {"path":"a.txt","content":"abcd"}, which is valid
  // JSON. Parsing alone can't notice the gap, so the loss has to be remembered while the stream is
  // read.
  const std::string native =
      sse(call_piece(0, "w", "write_workspace_file", R"({"path":"a.txt","content":"ab)")) +
      sse(call_piece(0, "", "", dropped)) + sse(call_piece(0, "", "", R"(cd"})")) + sse_done;
  const std::string tagged =
      sse(content_chunk(R"(<tool_call>{"name":"write_workspace_file","arguments":)"
                        R"({"path":"b.txt","content":"ab)")) +
      sse(content_chunk(dropped)) + sse(content_chunk(R"(cd"}})")) + sse_done;
  server.answer_next(sse_answer(cut_into(native, 1 << 16)));
  server.answer_next(sse_answer(cut_into(tagged, 1 << 16)));
  server.answer_next(sse_answer({sse_text({"Sorry."})}));
  // With both confirmations ready, a call that ran by mistake would go through and leave a file
  // for the checks below to find.
  app.dialogs_.answer_next("Create");
  app.dialogs_.answer_next("Create");

  ASSERT_TRUE(turn({user("Save it")}));
  EXPECT_EQ(sent(1).back(),
            json({{"role", "tool"},
                  {"tool_call_id", "w"},
                  {"content", malformed_arguments_result("write_workspace_file")}}));
  EXPECT_EQ(sent(2).back()["content"],
            salvaged_call_message("write_workspace_file",
                                  malformed_arguments_result("write_workspace_file")));
  EXPECT_TRUE(app.dialogs_.shown().empty());
  EXPECT_FALSE(std::filesystem::exists(workspace / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(workspace / "b.txt"));
}

TEST_F(ToolLoopTest, FailedStatusInAToolRoundGetsTheGeneralText) {
  server.answer_next(testing::ScriptedResponse::text(401, "nope"));
  const Status status = turn({user("Hi")});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Scaleway returned 401 Unauthorized: nope");
  // A failed request ends the turn with the error event alone: no Done follows, and the same text
  // is returned as the status.
  EXPECT_EQ(events(), std::vector<std::string>{error_event(status.error())});
}

TEST_F(ToolLoopTest, ScalewayFailureTextsNeverCarryTheKeyItWasSent) {
  // The server echoes the key back in its error body, and it has to be replaced both in the
  // returned status and in the event shown to the user.
  const std::string expected =
      "Scaleway returned 400 Bad Request: {\"detail\":\"key [redacted] is not valid here\"}";
  // A tool round (the workspace is offered), then a pass without tools.
  for (const bool with_tools : {true, false}) {
    // Removing the folder leaves no tools to offer, so the second turn goes through the pass
    // without tools, which must redact as well.
    if (!with_tools) {
      std::filesystem::remove_all(workspace);
    }
    server.answer_next(
        testing::ScriptedResponse::text(400, R"({"detail":"key sk-test is not valid here"})"));
    const Status status = turn({user("Hi")});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), expected) << with_tools;
    EXPECT_EQ(events().back(), error_event(expected)) << with_tools;
  }
}

TEST_F(ToolLoopTest, TruncatedAnswerGetsTheCutOffNote) {
  json last = content_chunk("tail");
  // A finish reason of "length" means that the model hit its token limit. The note is sent as one
  // more token, so it follows the partial answer, and the turn still ends with Done.
  last["choices"][0]["finish_reason"] = "length";
  server.answer_next(sse_answer({sse(content_chunk("Long ")) + sse(last) + sse_done}));
  ASSERT_TRUE(turn({user("Hi")}));
  EXPECT_EQ(events(), (std::vector<std::string>{token_event("Long "), token_event("tail"),
                                                token_event(cut_off_note), done_event}));
}

TEST_F(ToolLoopTest, NoToolsWithSearchOnSaysSearchIsNotSetUp) {
  std::filesystem::remove_all(workspace);
  // Search was asked for, but there is no provider and no workspace, so no tool is left. The turn
  // says so once and then answers in a plain request with the smaller token limit.
  server.answer_next(sse_answer({sse_text({"plain"})}));
  ASSERT_TRUE(turn({user("Hi")}, true));
  EXPECT_EQ(events(), (std::vector<std::string>{status_event(search_not_set_up_status),
                                                token_event("plain"), done_event}));
  EXPECT_FALSE(body(0).contains("tools"));
  EXPECT_EQ(body(0)["max_tokens"], 8192);
}

TEST_F(ToolLoopTest, WorkspaceWithoutProviderSendsNoSetUpStatus) {
  server.answer_next(sse_answer({sse_text({"plain"})}));
  // The workspace tools are still offered here, and then the missing provider goes without a
  // message.
  ASSERT_TRUE(turn({user("Hi")}, true));
  EXPECT_EQ(events(), (std::vector<std::string>{token_event("plain"), done_event}));
  EXPECT_EQ(body(0)["tools"].size(), 4U);
}

TEST_F(ToolLoopTest, LongConversationIsCondensedBeforeTheFirstRoundAndReusedNextTurn) {
  const auto talk = [](std::size_t count) {
    std::vector<json> messages;
    for (std::size_t i = 0; i < count; ++i) {
      messages.push_back(user("m" + std::to_string(i) + " " + std::string(4000, 'x')));
    }
    return messages;
  };
  // Condensing is a request of its own, sent before the first round and not streamed, so its
  // scripted reply has to be queued first.
  testing::ScriptedResponse summary =
      testing::ScriptedResponse::text(200, R"({"choices":[{"message":{"content":"- brief"}}]})");
  server.answer_next(summary);
  server.answer_next(sse_answer({sse_text({"ok"})}));
  ASSERT_TRUE(turn(talk(30), false, "c-9"));
  EXPECT_EQ(events().front(),
            status_event("\xF0\x9F\xA7\xA0 Condensing earlier messages\xE2\x80\xA6"));
  EXPECT_EQ(body(0)["stream"], false);
  // The engine's system message, the summary, the last 8 messages.
  ASSERT_EQ(sent(1).size(), 10U);
  EXPECT_EQ(sent(1)[1]["content"],
            "Summary of the earlier conversation (condensed to save context):\n- brief");
  // Of 30 messages the last 8 stay, so the summary covers the first 22. It is stored under the
  // conversation's id for later turns.
  EXPECT_EQ(testing::read_file(app.data_dir() / "compactions" / "c-9.json"),
            R"({"recap":"- brief","up_to":22,"conversation_id":"c-9"})");

  // A fresh channel keeps the events of the first turn out of the second.
  channel = std::make_shared<testing::RecordingChannel>();
  server.answer_next(sse_answer({sse_text({"again"})}));
  ASSERT_TRUE(turn(talk(32), false, "c-9"));
  // Two requests came from the first turn and one from this, so no new summary was asked for. The
  // stored one still covers 22 of the 32 messages, which leaves 10; with the system message and
  // the summary that makes 12, starting at m22.
  EXPECT_EQ(server.requests().size(), 3U);
  ASSERT_EQ(sent(2).size(), 12U);
  EXPECT_EQ(sent(2)[1], sent(1)[1]);
  EXPECT_EQ(sent(2)[2]["content"].get<std::string>().substr(0, 4), "m22 ");
}

json tool_message(std::size_t bytes) {
  return {{"role", "tool"}, {"tool_call_id", "x"}, {"content", std::string(bytes, 'r')}};
}

TEST(ParseToolArguments, ACallThatLostAPieceBeyondTheArgumentsBoundIsMalformed) {
  glm::StreamedReply reply;
  glm::accumulate_stream_chunk(
      reply, call_piece(0, "a", "write_workspace_file", R"({"path":"a.txt","content":"ab)"));
  // This piece would take the arguments past their bound and is left out as a whole, while the
  // short piece after it is still added.
  glm::accumulate_stream_chunk(
      reply, call_piece(0, "", "", std::string(glm::max_tool_arguments_bytes, 'x')));
  glm::accumulate_stream_chunk(reply, call_piece(0, "", "", R"(cd"})"));
  glm::accumulate_stream_chunk(reply, call_piece(1, "b", "calculate", R"({"expression":"1+1"})"));
  ASSERT_EQ(reply.tool_calls.size(), 2U);
  EXPECT_EQ(reply.tool_calls[0].arguments, R"({"path":"a.txt","content":"abcd"})");
  const std::vector<std::optional<json>> parsed = parse_tool_arguments(reply.tool_calls);
  // The joined text parses, yet the call is rejected because it lost a piece. The call at index 1
  // is untouched, so the loss is tracked for each call separately.
  EXPECT_FALSE(parsed[0].has_value());
  ASSERT_TRUE(parsed[1].has_value());
  EXPECT_EQ(*parsed[1], json({{"expression", "1+1"}}));
  EXPECT_EQ(tool_calls_json(reply.tool_calls, parsed)[0]["function"]["arguments"], "{}");
}

TEST(TrimOldToolResults, NewestResultsUpToTheOneCrossingTheLimitStay) {
  const std::string omitted = omitted_tool_result;
  struct Case {
    std::vector<std::size_t> sizes; // oldest first
    std::vector<bool> kept;
  };
  // A result stays while the newer ones add up to less than 48000 bytes. For the 5 in the second
  // case that is 47998 + 1 = 47999, so it stays; in the third it is 48000, so it goes. The newest
  // stays even at 60000, as nothing is newer.
  const std::vector<Case> cases = {
      {{10, 20, 30}, {true, true, true}},    {{5, 47998, 1}, {true, true, true}},
      {{5, 47999, 1}, {false, true, true}},  {{5, 48000, 1}, {false, true, true}},
      {{1, 2, 60000}, {false, false, true}}, {{7, 24000, 24000}, {false, true, true}},
  };
  for (const Case& c : cases) {
    std::vector<json> history = {user("q")};
    for (const std::size_t size : c.sizes) {
      history.push_back(tool_message(size));
      // Long assistant messages between the results show that only tool messages count towards the
      // limit and only they are replaced.
      history.push_back({{"role", "assistant"}, {"content", std::string(70000, 'a')}});
    }
    trim_old_tool_results(history);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // The question is at index 0, so result i is at 1 + 2 * i and its assistant message right
      // after it.
      const json& message = history[1 + 2 * i];
      EXPECT_EQ(message["content"] == omitted, !c.kept[i]) << i;
      EXPECT_EQ(message["tool_call_id"], "x");
      EXPECT_EQ(history[2 + 2 * i]["content"].get<std::string>().size(), 70000U);
    }
  }
}

TEST(TrimOldToolResults, NonTextContentCountsAsNothing) {
  std::vector<json> history = {
      tool_message(10), {{"role", "tool"}, {"content", {1, 2}}}, tool_message(47995)};
  trim_old_tool_results(history);
  EXPECT_EQ(history[0]["content"].get<std::string>().size(), 10U);
}

} // namespace
} // namespace quenbrix::chat
