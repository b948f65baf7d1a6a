#include <gtest/gtest.h>

#include <mutex>

#include "memories/memory_extraction.h"
#include "secrets/secrets.h"
#include "support/command_harness.h"
#include "support/fake_chat_server.h"
#include "support/memory_secrets.h"
#include "support/test_app.h"
#include "usage/ledger.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::ScriptedResponse;
using Facts = std::vector<std::string>;

const std::string kStoredMemories =
    R"([{"id":"mem-1-0-0","text":"Lives in Zürich","created_at":"1"},)"
    R"({"id":"mem-1-1-0","text":"Prefers tea","created_at":"1"}])";

// A non-streamed chat-completions reply holding `content` (any JSON value) and a usage report.
std::string reply_body(const json& content, const json& usage = {{"prompt_tokens", 120},
                                                                 {"completion_tokens", 30},
                                                                 {"total_tokens", 150}}) {
  json reply = {{"id", "chatcmpl-1"},
                {"object", "chat.completion"},
                {"choices",
                 {{{"index", 0},
                   {"message", {{"role", "assistant"}, {"content", content}}},
                   {"finish_reason", "stop"}}}}};
  if (!usage.is_null()) {
    reply["usage"] = usage;
  }
  return reply.dump();
}

ScriptedResponse json_answer(std::string body, int status = 200) {
  ScriptedResponse response = ScriptedResponse::text(status, std::move(body));
  response.content_type = "application/json";
  return response;
}

struct RecordedUsage {
  std::string model;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  bool operator==(const RecordedUsage&) const = default;
};

class MemoryExtraction : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(store_scaleway_key("  sk-extract  ")); }

  ExtractionServices services() {
    ExtractionServices s;
    s.record_ai_usage = [this](const std::string& model, std::uint64_t input,
                               std::uint64_t output) {
      std::lock_guard guard(mutex_);
      usage_.push_back({model, input, output});
    };
    s.http_options.connect_timeout = milliseconds(5000);
    s.http_options.read_timeout = milliseconds(read_timeout_ms);
    return s;
  }

  Result<Facts> extract(const std::vector<json>& messages) {
    return extract_memories(app, messages, services());
  }

  // What the command gives for a short conversation, failures written as "error: ...".
  std::string extract_text(const std::vector<json>& messages = {
                               {{"role", "user"}, {"content", "I live in Oslo"}}}) {
    const Result<Facts> facts = extract(messages);
    return facts ? quenbrix::json::write_compact(quenbrix::json::encode(*facts))
                 : "error: " + facts.error();
  }

  std::vector<RecordedUsage> usage() {
    std::lock_guard guard(mutex_);
    return usage_;
  }

  testing::MemorySecrets secrets;
  testing::FakeChatServer server;
  testing::ScopedEnv endpoint{"PENNORK_ENDPOINT", server.endpoint()};
  testing::TestApp app;
  int read_timeout_ms = 5000;

private:
  std::mutex mutex_;
  std::vector<RecordedUsage> usage_;
};

const RecordedUsage kReplyUsage{"glm-5.2", 120, 30};

TEST(MemoryExtractionPrompt, IsTheSingleLineOf611Bytes) {
  EXPECT_EQ(memory_extraction_prompt.size(), 611u);
  EXPECT_EQ(memory_extraction_prompt.find('\n'), std::string_view::npos);
  EXPECT_NE(memory_extraction_prompt.find("Be conservative \xE2\x80\x94 it's fine"),
            std::string_view::npos);
}

TEST_F(MemoryExtraction, SendsTheTranscriptAndKnownFactsAsOneNonStreamedRequest) {
  testing::write_file(app.data_dir() / "memories.json", kStoredMemories);
  server.answer_next(json_answer(reply_body(R"(["Has a cat"])")));

  const std::vector<json> messages = {
      {{"role", "system"}, {"content", "You are helpful."}},
      {{"role", "user"}, {"content", "  I moved to Oslo \n"}},
      {{"role", "assistant"}, {"text", "Welcome to Oslo!"}, {"content", json::array()}},
      {{"role", "tool"}, {"content", "tool output"}},
      {{"role", "user"}, {"content", "My cat is called \"Ada\""}, {"text", "ignored"}},
      {{"role", "user"}, {"content", " \t\xE3\x80\x80 "}},
      {{"role", "User"}, {"content", "wrong case"}},
      {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "parts only"}}}}},
      json(42),
      json("user: not an object"),
  };
  EXPECT_EQ(extract_text(messages), R"(["Has a cat"])");

  ASSERT_EQ(server.requests().size(), 1u);
  const testing::RecordedRequest request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-extract");
  EXPECT_EQ(request.body,
            R"({"messages":[{"content":"You extract durable, reusable facts about the USER from )"
            R"(a conversation, to remember for future conversations. Include only stable, )"
            R"(useful things: the user's preferences, personal or professional details, ongoing )"
            R"(goals or projects, and how they like the assistant to respond. Ignore one-off task )"
            R"(details, transient context, facts about the world, and anything already known. Be )"
            "conservative \xE2\x80\x94 it's fine to return nothing. Respond with ONLY a compact "
            R"(JSON array of short factual strings and no other text, e.g. [\"Lives in )"
            R"(Copenhagen\", \"Prefers concise answers\"]. Return [] if there is nothing worth )"
            R"(remembering.","role":"system"},)"
            R"({"content":"Already known (do not repeat these):\n- Lives in Zürich\n- Prefers )"
            R"(tea\n\nConversation:\nuser: I moved to Oslo\nassistant: Welcome to Oslo!\nuser: )"
            R"(My cat is called \"Ada\"\n\nJSON array of new facts to remember:","role":"user"}],)"
            R"("model":"glm-5.2","stream":false})");
  EXPECT_EQ(usage(), std::vector<RecordedUsage>{kReplyUsage});
}

TEST_F(MemoryExtraction, WithoutStoredMemoriesTheKnownFactsAreEmpty) {
  server.answer_next(json_answer(reply_body("[]")));
  EXPECT_EQ(extract_text(), "[]");
  EXPECT_EQ(server.request_body(0)["messages"][1]["content"],
            "Already known (do not repeat these):\n\n\nConversation:\nuser: I live in "
            "Oslo\n\nJSON array of new facts to remember:");
}

TEST_F(MemoryExtraction, WithoutAKeyItFailsBeforeLookingAtTheConversation) {
  ASSERT_TRUE(store_scaleway_key("   "));
  EXPECT_EQ(extract_text({}), "error: No API key stored");
  EXPECT_EQ(extract_text(), "error: No API key stored");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MemoryExtraction, AnUnreadableCredentialStoreGivesItsText) {
  testing::MemorySecrets fresh;
  fresh->fail(MemoryCredentialStore::Op::read,
              {CredentialErrorKind::platform_failure, "locked keyring"});
  EXPECT_EQ(extract_text(), "error: Platform secure storage failure: locked keyring");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MemoryExtraction, AConversationWithoutUserOrAssistantTextAsksNothing) {
  // The memories are not even read: a broken file makes no difference.
  testing::write_file(app.data_dir() / "memories.json", "[{");
  EXPECT_EQ(extract_text({{{"role", "system"}, {"content", "rules"}},
                          {{"role", "tool"}, {"content", "42"}},
                          {{"role", "user"}, {"content", "\n \xC2\xA0"}},
                          {{"role", "assistant"}, {"text", ""}}}),
            "[]");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MemoryExtraction, AMalformedMemoriesFileFailsWithTheReadersText) {
  testing::write_file(app.data_dir() / "memories.json", R"([{"text":"no id"}])");
  const Result<std::vector<MemoryItem>> stored = load_memories(app);
  ASSERT_FALSE(stored);
  EXPECT_EQ(extract_text(), "error: " + stored.error());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MemoryExtraction, AFailedStatusIsNamedWithItsReasonAndRecordsNothing) {
  const std::vector<std::pair<int, std::string>> cases = {
      {401, "error: extraction failed (401 Unauthorized)"},
      {429, "error: extraction failed (429 Too Many Requests)"},
      {500, "error: extraction failed (500 Internal Server Error)"},
      {302, "error: extraction failed (302 Found)"},
      {599, "error: extraction failed (599 <unknown status code>)"},
  };
  for (const auto& [status, expected] : cases) {
    // The body would parse and holds a usage report, but is not read.
    server.answer_next(json_answer(reply_body(R"(["Has a cat"])"), status));
    EXPECT_EQ(extract_text(), expected) << status;
  }
  EXPECT_TRUE(usage().empty());
}

TEST_F(MemoryExtraction, ABodyThatIsNotJsonFailsWithTheDecodingError) {
  for (const std::string body : {"<html>Bad gateway</html>", "", "{\"choices\": [", "[] []"}) {
    server.answer_next(json_answer(body));
    const std::string text = extract_text();
    EXPECT_TRUE(text.starts_with("error: error decoding response body: ")) << body << " " << text;
  }
  EXPECT_TRUE(usage().empty());
}

TEST_F(MemoryExtraction, ConnectionFailuresGiveTheConnectionTexts) {
  {
    testing::ScopedEnv closed{"PENNORK_ENDPOINT",
                              "http://127.0.0.1:" + std::to_string(testing::closed_local_port()) +
                                  "/v1"};
    const std::string text = extract_text();
    EXPECT_TRUE(text.starts_with("error: Could not connect to Scaleway: ")) << text;
  }
  {
    read_timeout_ms = 300;
    server.answer_next(ScriptedResponse::never_answer());
    EXPECT_EQ(extract_text(), "error: Scaleway stopped responding (timed out). Please try again.");
  }
  {
    read_timeout_ms = 5000;
    ScriptedResponse cut = json_answer(reply_body(R"(["Has a cat"])"));
    cut.close_after_bytes = 20;
    server.answer_next(cut);
    const std::string text = extract_text();
    EXPECT_TRUE(text.starts_with("error: The connection to Scaleway failed: ")) << text;
  }
  EXPECT_TRUE(usage().empty());
}

struct ReplyCase {
  std::string name;
  json body; // the whole reply
  std::string expected;
};

json with_content(const json& content) {
  return json::parse(reply_body(content));
}

TEST_F(MemoryExtraction, TheFactsAreReadFromEveryFormOfReplyAndTheTokensAlwaysCounted) {
  const std::vector<ReplyCase> cases = {
      {"plain array", with_content(R"(["Has a cat", "Works nights"])"),
       R"(["Has a cat","Works nights"])"},
      {"reasoning with brackets first",
       with_content("<think>Maybe [\"Lives in Oslo\"]? No ] wait [</think>\n[\"Has a cat\"]"),
       R"(["Has a cat"])"},
      {"unclosed reasoning hides the rest", with_content("[\"Kept\"]<think>[\"Hidden\"]"),
       R"(["Kept"])"},
      {"json code fence", with_content("```json\n[\n  \"Has a cat\"\n]\n```"), R"(["Has a cat"])"},
      {"prose around the array",
       with_content("Here you go: [\"Has a cat\"] Let me know if you need more."),
       R"(["Has a cat"])"},
      {"a bracket in the prose before", with_content("Facts [1]: [\"Has a cat\"]"), "[]"},
      {"a bracket in the prose after", with_content("[\"Has a cat\"] (see [1])"), "[]"},
      {"malformed array", with_content("[\"Has a cat\", ]"), "[]"},
      {"a tool call cuts the text", with_content("[\"Has a cat\"]<tool_call>[\"x\"]"),
       R"(["Has a cat"])"},
      {"an object, not an array", with_content(R"({"facts": ["Has a cat"]})"), R"(["Has a cat"])"},
      {"empty content", with_content(""), "[]"},
      {"only reasoning", with_content("<think>[\"Has a cat\"]</think>"), "[]"},
      {"null content", with_content(nullptr), "[]"},
      {"content parts", with_content(json::array({{{"type", "text"}, {"text", "[\"x\"]"}}})), "[]"},
      {"no choices", {{"usage", {{"prompt_tokens", 120}, {"completion_tokens", 30}}}}, "[]"},
      {"empty choices",
       {{"choices", json::array()}, {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 30}}}},
       "[]"},
      {"choice without message",
       {{"choices", {{{"index", 0}}}},
        {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 30}}}},
       "[]"},
  };
  for (const ReplyCase& c : cases) {
    server.answer_next(json_answer(c.body.dump()));
    EXPECT_EQ(extract_text(), c.expected) << c.name;
  }
  EXPECT_EQ(usage(), std::vector<RecordedUsage>(cases.size(), kReplyUsage));
}

TEST_F(MemoryExtraction, TokensAreRecordedOnlyWhenTheReplyReportsThem) {
  const std::vector<std::pair<json, std::vector<RecordedUsage>>> cases = {
      {nullptr, {}},
      {json::object(), {}},
      {{{"prompt_tokens", -1}, {"completion_tokens", 3}}, {}},
      {{{"prompt_tokens", 0}, {"completion_tokens", 0}}, {{"glm-5.2", 0, 0}}},
      {{{"total_tokens", 40}, {"prompt_tokens", 25}}, {{"glm-5.2", 25, 15}}},
  };
  for (const auto& [report, expected] : cases) {
    const std::size_t before = usage().size();
    server.answer_next(json_answer(reply_body(R"(["Has a cat"])", report)));
    EXPECT_EQ(extract_text(), R"(["Has a cat"])");
    const std::vector<RecordedUsage> all = usage();
    EXPECT_EQ(
        std::vector<RecordedUsage>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        expected)
        << report.dump();
  }
}

TEST_F(MemoryExtraction, KnownFactsAreDroppedAndAtMostEightKept) {
  testing::write_file(app.data_dir() / "memories.json", kStoredMemories);
  server.answer_next(
      json_answer(reply_body(json::array({"PREFERS TEA", "lives in zürich", "F1", "F1", "F2", "F3",
                                          "F4", "F5", "F6", "F7", "F8", "F9"})
                                 .dump())));
  EXPECT_EQ(extract_text(), R"(["F1","F1","F2","F3","F4","F5","F6","F7"])");
}

TEST(MemoryExtractionParsing, FactListsAreTakenFromTheOuterBracketSpan) {
  const std::string s240(240, 's');
  std::string euro80;
  for (int i = 0; i < 80; ++i) {
    euro80 += "\xE2\x82\xAC"; // 3 bytes each
  }
  const std::vector<std::pair<std::string, Facts>> cases = {
      {R"(["a", "b"])", {"a", "b"}},
      {"noise [\"a\"] noise", {"a"}},
      {"no brackets at all", {}},
      {"only an opening [", {}},
      {"] reversed [", {}},
      {"[]", {}},
      {"[\"a\"", {}},
      {"[1, \"a\", null, true, {\"b\": \"c\"}, [\"d\"], \"e\"]", {"a", "e"}},
      {"[\"  padded\\t\", \"\\u3000ideographic\\u00a0\", \"   \", \"\"]",
       {"padded", "ideographic"}},
      {"[\"" + s240 + "\", \"" + s240 + "x\", \"  " + s240 + "  \"]", {s240, s240}},
      {"[\"" + euro80 + "\", \"" + euro80 + "\xE2\x82\xAC\"]", {euro80}},
      {"[\"a\"] and [\"b\"]", {}},
      {"[[\"a\"], [\"b\"]]", {}},
      {"[\"Same\", \"Same\"]", {"Same", "Same"}},
      // Deep nesting from a peer is walked without recursion.
      {std::string(200000, '[') + std::string(200000, ']'), {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_fact_list(text), expected) << text;
  }
}

TEST(MemoryExtractionParsing, TranscriptLinesComeFromUserAndAssistantTexts) {
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {{{"role", "user"}, {"content", " hi "}}, "user: hi"},
      {{{"role", "assistant"}, {"content", "line one\nline two"}}, "assistant: line one\nline two"},
      {{{"role", "assistant"}, {"content", 7}, {"text", "from text"}}, "assistant: from text"},
      {{{"role", "user"}, {"content", "from content"}, {"text", "from text"}},
       "user: from content"},
      {{{"role", "user"}, {"content", "   "}, {"text", "not used"}}, std::nullopt},
      {{{"role", "user"}}, std::nullopt},
      {{{"role", "system"}, {"content", "rules"}}, std::nullopt},
      {{{"role", "tool"}, {"content", "result"}}, std::nullopt},
      {{{"role", "Assistant"}, {"content", "x"}}, std::nullopt},
      {{{"role", 1}, {"content", "x"}}, std::nullopt},
      {{{"content", "no role"}}, std::nullopt},
      {json::array({"user", "x"}), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(transcript_line(message), expected) << message.dump();
  }
}

TEST(MemoryExtractionFiltering, FactsKnownInAnyLetterCaseAreDropped) {
  const std::vector<MemoryItem> stored = {
      {"m1", "Prefers tea", ""}, {"m2", "ÖL IST TEUER", ""}, {"m3", "Mag Straße", ""}};
  const std::vector<std::pair<Facts, Facts>> cases = {
      {{"prefers TEA", "Prefers coffee"}, {"Prefers coffee"}},
      {{"öl ist teuer"}, {}},
      // Lower-casing is no case folding: "SS" does not become "ß".
      {{"MAG STRASSE", "MAG STRAßE"}, {"MAG STRASSE"}},
      {{"Prefers tea "}, {"Prefers tea "}},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {{"prefers tea", "1", "2", "3", "4", "5", "6", "7", "8"},
       {"1", "2", "3", "4", "5", "6", "7", "8"}},
  };
  for (const auto& [facts, expected] : cases) {
    EXPECT_EQ(unknown_facts(facts, stored), expected) << ::testing::PrintToString(facts);
  }
}

TEST(ExtractMemoriesCommand, AnswersTheNewFactsAndCountsTheTokensInTheLedger) {
  testing::MemorySecrets secrets;
  ASSERT_TRUE(store_scaleway_key("sk-command"));
  testing::FakeChatServer server;
  testing::ScopedEnv endpoint{"PENNORK_ENDPOINT", server.endpoint()};
  server.answer_next(json_answer(
      reply_body(R"(["Has a cat"])", {{"prompt_tokens", 1234}, {"completion_tokens", 56}})));
  testing::CommandHarness harness;
  const std::uint64_t before = get_usage_summary().all_time.ai.input_tokens;

  const testing::Answer answer = harness.call(
      "extract_memories", {{"messages", {{{"role", "user"}, {"content", "I have a cat"}}}}});

  ASSERT_TRUE(answer.resolved) << answer.failure();
  EXPECT_EQ(answer.compact(), R"(["Has a cat"])");
  EXPECT_EQ(get_usage_summary().all_time.ai.input_tokens - before, 1234u);
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer sk-command");
}

TEST(ExtractMemoriesCommand, MessagesThatAreNotAListAreRefusedBeforeAnythingRuns) {
  testing::MemorySecrets secrets;
  testing::FakeChatServer server;
  testing::ScopedEnv endpoint{"PENNORK_ENDPOINT", server.endpoint()};
  testing::CommandHarness harness;
  const testing::Answer answer =
      harness.call("extract_memories", {{"messages", "user: I have a cat"}});
  EXPECT_FALSE(answer.resolved);
  EXPECT_TRUE(
      answer.failure().starts_with("invalid args `messages` for command `extract_memories`: "))
      << answer.failure();
  EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace quenbrix
