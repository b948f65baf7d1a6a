/*
 * Exercises a single tool call from its cache key to the text the model gets back. run_tool_call
 * looks in the turn's cache under tool_call_key and otherwise runs the tool; execute_tool runs it
 * without a cache, and send_status reports progress on the channel. Failures come back as ordinary
 * text, so the model can react to them. Writes stay out of the cache, and a refusing channel
 * doesn't stop a tool.
 */
#include <gtest/gtest.h>

#include "support/tool_fixtures.h"
#include "tools/tool_executor.h"

namespace quenbrix::tools {
namespace {

using testing::read_file;
using testing::RecordingChannel;
using testing::ToolTurn;
using testing::write_file;

const std::string kReuseStatus = "↩︎ Reusing an earlier result (same call)";
// Follows the cached text when a result is reused; the stored text itself stays without it.
const std::string kReuseNote =
    "\n\n[Note: identical to an earlier call this turn — don't repeat it again.]";

json::Json parse(const std::string& text) {
  return json::Json::parse(text);
}

TEST(ToolCallKey, IsTheNameAndTheArgumentsAsCompactSortedJson) {
  EXPECT_EQ(tool_call_key("web_search", parse(R"({"x":1, "query":"a"})")),
            R"(web_search:{"query":"a","x":1})");
  EXPECT_EQ(tool_call_key("web_search", parse(R"({"query":"a","x":1})")),
            tool_call_key("web_search", parse(R"({"x":1,"query":"a"})")));
  // Values are compared as given: a leading space makes another key, even if the tool would trim
  // it.
  EXPECT_NE(tool_call_key("web_search", parse(R"({"query":"a"})")),
            tool_call_key("web_search", parse(R"({"query":" a"})")));
  // Sorting reaches into nested objects, while array order stays as it was. The é is written raw
  // and the newline as an escape.
  EXPECT_EQ(tool_call_key("calculate", parse(R"({"b":{"z":[1,{"d":2,"c":3}],"a":"é\n"}})")),
            "calculate:{\"b\":{\"a\":\"é\\n\",\"z\":[1,{\"c\":3,\"d\":2}]}}");
}

TEST(RunToolCall, AnIdenticalCallIsAnsweredFromTheCacheWithOnlyTheReuseStatus) {
  ToolTurn turn;
  const std::string first = turn.call("calculate", parse(R"({"expression":"2+2"})"));
  EXPECT_EQ(first, "2+2 = 4");
  const std::string second = turn.call("calculate", parse(R"({"expression":"2+2"})"));
  EXPECT_EQ(second, first + kReuseNote);
  // A reused result doesn't announce the calculation again; the reuse status takes its place.
  EXPECT_EQ(turn.channel.statuses(),
            (std::vector<std::string>{"🧮 Calculating: 2+2", kReuseStatus}));
  // The cache keeps the first result, not the one with the note.
  EXPECT_EQ(turn.call("calculate", parse(R"({"expression":"2+2"})")), first + kReuseNote);
  EXPECT_EQ(turn.cache.size(), 1u);
}

TEST(RunToolCall, ArgumentsThatDifferBeforeTrimmingRunAgain) {
  ToolTurn turn;
  EXPECT_EQ(turn.call("calculate", parse(R"({"expression":"2+2"})")), "2+2 = 4");
  // The tool trims the expression, so the answer and status match the first call, but the key is
  // built from the untrimmed arguments and the cache misses.
  EXPECT_EQ(turn.call("calculate", parse(R"({"expression":" 2+2"})")), "2+2 = 4");
  EXPECT_EQ(turn.channel.statuses(),
            (std::vector<std::string>{"🧮 Calculating: 2+2", "🧮 Calculating: 2+2"}));
}

TEST(RunToolCall, FailuresAndUnknownToolsAreRememberedToo) {
  ToolTurn turn;
  // Tool names are case-sensitive. An unknown name sends no status, yet its answer is cached like
  // a result.
  EXPECT_EQ(turn.call("Calculate", parse(R"({"expression":"1"})")), "Unknown tool: Calculate.");
  EXPECT_TRUE(turn.channel.statuses().empty());
  EXPECT_EQ(turn.call("Calculate", parse(R"({"expression":"1"})")),
            "Unknown tool: Calculate." + kReuseNote);
  const std::string failed = turn.call("calculate", parse(R"({"expression":"1/0"})"));
  EXPECT_EQ(turn.call("calculate", parse(R"({"expression":"1/0"})")), failed + kReuseNote);
}

TEST(RunToolCall, ANewTurnStartsWithAnEmptyCache) {
  ToolTurn turn;
  EXPECT_EQ(turn.call("calculate", parse(R"({"expression":"3"})")), "3 = 3");
  ToolResultCache next_turn;
  // The context is the same and only the cache is new, so the missing note shows that reuse
  // depends on the cache alone.
  EXPECT_EQ(run_tool_call(turn.context, next_turn, turn.channel, "calculate",
                          parse(R"({"expression":"3"})")),
            "3 = 3");
}

TEST(RunToolCall, WritesAreNeverCachedSoEachAsksAndWritesAgain) {
  ToolTurn turn;
  const json::Json write = parse(R"({"path":"note.txt","content":"hello"})");
  // The answer has to be queued before the call that opens the dialog. A new file is confirmed
  // with "Create", an existing one with "Overwrite".
  turn.app->dialogs_.answer_next("Create");
  EXPECT_EQ(turn.call("write_workspace_file", write), "Wrote 5 bytes to note.txt.");
  // Changing the file in between proves that the second call really writes again: a reused result
  // would leave "changed" in place.
  write_file(turn.workspace.path() / "note.txt", "changed");
  turn.app->dialogs_.answer_next("Overwrite");
  EXPECT_EQ(turn.call("write_workspace_file", write), "Wrote 5 bytes to note.txt.");
  EXPECT_EQ(read_file(turn.workspace.path() / "note.txt"), "hello");
  EXPECT_EQ(turn.app->dialogs_.shown().size(), 2u);
  EXPECT_TRUE(turn.cache.empty());
}

TEST(RunToolCall, ReadsAndListingsAreAnsweredFromTheCacheEvenAfterAWrite) {
  ToolTurn turn;
  write_file(turn.workspace.path() / "a.txt", "old");
  EXPECT_EQ(turn.call("read_workspace_file", parse(R"({"path":"a.txt"})")), "old");
  EXPECT_EQ(turn.call("list_workspace_files", json::Json::object()), "a.txt (3 bytes)");
  turn.app->dialogs_.answer_next("Overwrite");
  EXPECT_EQ(turn.call("write_workspace_file", parse(R"({"path":"a.txt","content":"newer"})")),
            "Wrote 5 bytes to a.txt.");
  // The write doesn't clear earlier entries, so the same read still gives "old" and the listing
  // still says 3 bytes.
  EXPECT_EQ(turn.call("read_workspace_file", parse(R"({"path":"a.txt"})")), "old" + kReuseNote);
  EXPECT_EQ(turn.call("list_workspace_files", json::Json::object()),
            "a.txt (3 bytes)" + kReuseNote);
  // Another spelling of the path makes another key, so this call reads the file afresh.
  EXPECT_EQ(turn.call("read_workspace_file", parse(R"({"path":"./a.txt"})")), "newer");
}

TEST(ExecuteTool, ArgumentsThatAreNotAnObjectReadAsEmpty) {
  ToolTurn turn;
  // An array, a bare string and null all behave like a call without arguments.
  for (const json::Json& arguments : {json::Json::array({"2"}), json::Json("2"), json::Json()}) {
    EXPECT_EQ(execute_tool(turn.context, turn.channel, "calculate", arguments),
              "Calculation error: no expression given. Recheck the expression.");
  }
  EXPECT_EQ(execute_tool(turn.context, turn.channel, "read_workspace_file",
                         parse(R"({"path":["a.txt"]})")),
            "No file path given.");
}

TEST(ExecuteTool, WebToolsWithoutASearchProviderAreUnavailable) {
  ToolTurn turn;
  EXPECT_EQ(turn.call("web_search", parse(R"({"query":"weather"})")),
            "Web search isn't available.");
  EXPECT_TRUE(turn.channel.statuses().empty());
}

TEST(SendStatus, SendsAStatusEventWithTypeFirstAndIgnoresARefusedChannel) {
  RecordingChannel channel;
  send_status(channel, "📁 \"quoted\"\n");
  // The type comes first in the text, which a default nlohmann object would not give, since it
  // sorts "data" before "type".
  EXPECT_EQ(channel.messages(),
            (std::vector<std::string>{R"({"type":"Status","data":"📁 \"quoted\"\n"})"}));
  RecordingChannel gone;
  gone.refuse = true;
  send_status(gone, "nobody listens");
  EXPECT_TRUE(gone.messages().empty());
  RecordingChannel broken;
  broken.throw_on_send = true;
  // There is nothing to compare here: the test passes when the exception from the channel doesn't
  // get out of send_status.
  send_status(broken, "nobody listens");
}

TEST(ExecuteTool, ToolsGoOnWhenTheChannelRefusesEveryStatus) {
  ToolTurn turn;
  turn.channel.refuse = true;
  EXPECT_EQ(turn.call("calculate", parse(R"({"expression":"6*7"})")), "6*7 = 42");
}

TEST(ReadResultText, GivesTheTextOrTheReadFailureWithThePath) {
  EXPECT_EQ(read_result_text(Result<std::string>(std::string("body")), "a.pdf"), "body");
  // The path is repeated in the failure as it was given, capitals included.
  EXPECT_EQ(read_result_text(Result<std::string>(fail("unsupported document type")), "x/a.PDF"),
            "Could not read x/a.PDF: unsupported document type");
}

} // namespace
} // namespace quenbrix::tools
