/*
 * Exercises the condensing of long chat histories, both through compact_conversation and through
 * the helpers that split messages, estimate tokens and apply a summary. The fixture's tests script
 * the model's reply, run a turn, then compare the returned messages, the request sent and the
 * stored file. Replies have to be queued before the turn, because the turn returns only after
 * using them. The stored file links one turn to the next: its up_to counts the conversation
 * messages the recap covers, leaving out the leading system messages. In the condensing cases here
 * the last eight messages stay verbatim.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "chat/chat_turn.h"
#include "chat/compaction.h"
#include "chat/compaction_path.h"
#include "support/fake_chat_server.h"
#include "support/recording_channel.h"
#include "support/test_app.h"

namespace quenbrix::chat {
namespace {

using nlohmann::json;
using testing::sse_answer;
using testing::sse_text;

// Compared byte for byte with what the channel receives. A hex escape swallows every hex digit
// after it, so the space before "Condensing" also keeps its C out of the escape.
const std::string condensing_event =
    "{\"type\":\"Status\",\"data\":\"\xF0\x9F\xA7\xA0 Condensing earlier messages\xE2\x80\xA6\"}";

// Both inner pairs start with a string, which is what makes nlohmann build an object here and not
// an array.
json message(const std::string& role, const std::string& text) {
  return {{"role", role}, {"content", text}};
}

// `count` alternating user and assistant messages of `bytes` bytes each, numbered.
std::vector<json> conversation(std::size_t count, std::size_t bytes) {
  // `bytes` must be at least the length of the numbered prefix, or the unsigned subtraction below
  // wraps and the string constructor throws. With 4000, message 10 is "m10 " plus 3996 x's. Text
  // depends only on index and size, so a longer conversation begins with exactly the messages of a
  // shorter one, as a real next turn would.
  std::vector<json> messages;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = "m" + std::to_string(i) + " ";
    text += std::string(bytes - text.size(), 'x');
    messages.push_back(message(i % 2 == 0 ? "user" : "assistant", text));
  }
  return messages;
}

testing::ScriptedResponse summary_reply(const std::string& content, bool with_usage = true) {
  // The extra braces around the choice make "choices" a one-element array; the pairs alone would
  // give an object.
  json reply = {
      {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
  if (with_usage) {
    reply["usage"] = {{"prompt_tokens", 900}, {"completion_tokens", 40}};
  }
  testing::ScriptedResponse response = testing::ScriptedResponse::text(200, reply.dump());
  response.content_type = "application/json";
  return response;
}

// Gives each test its own app, scripted server and channel, since gtest constructs a new fixture
// per test. Tests replace the channel when they need to count events from a single turn.
class CompactionTest : public ::testing::Test {
protected:
  // The default id matches stored_file(), so tests that pass another id have to build their own
  // path. The channel goes in as a raw pointer and stays owned by the fixture during the call.
  std::vector<json> compact(std::vector<json> messages,
                            std::optional<std::string> id = std::string("conv-1"),
                            bool save_history = true) {
    return compact_conversation(
        net::HttpClient(), "sk-test", app, channel.get(), save_history, id, std::move(messages),
        [this](const std::string& model, std::uint64_t input, std::uint64_t output) {
          // Locked so that the callback may arrive on another thread; tests read `recorded`
          // without the lock, but only once compact() has returned.
          std::lock_guard guard(mutex);
          recorded.emplace_back(model, input, output);
        });
  }
  std::filesystem::path stored_file() const {
    return app.data_dir() / "compactions" / "conv-1.json";
  }
  std::vector<json> with_system(std::vector<json> rest) const {
    rest.insert(rest.begin(), system);
    return rest;
  }

  testing::TestApp app;
  testing::FakeChatServer server;
  // Its initializer calls server.endpoint(), so it must stay declared after `server`; destruction
  // in reverse order also ends it while the server still exists.
  testing::ScopedEnv endpoint{"PENNORK_ENDPOINT", server.endpoint()};
  std::shared_ptr<testing::RecordingChannel> channel =
      std::make_shared<testing::RecordingChannel>();
  json system = message("system", "Today is Monday.");

  std::mutex mutex;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> recorded;
};

TEST_F(CompactionTest, LongConversationIsCondensedStoredAndReusedOnTheNextTurn) {
  // 30 messages of 4000 bytes: 30000 tokens.
  const std::vector<json> talk = conversation(30, 4000);
  // The reasoning block must be cut from the reply: only "- wants a plan" may reach the summary
  // message and the file.
  server.answer_next(summary_reply("<think>hm</think>- wants a plan"));

  const std::vector<json> request = compact(with_system(talk));

  ASSERT_EQ(server.requests().size(), 1U);
  const json body = server.request_body(0);
  std::string transcript;
  // 30 messages less the 8 kept verbatim leaves m0 to m21 for the transcript, one "role: text"
  // line each, with no newline at the end.
  for (std::size_t i = 0; i < 22; ++i) {
    transcript += (i == 0 ? "" : "\n") + talk[i]["role"].get<std::string>() + ": " +
                  talk[i]["content"].get<std::string>();
  }
  // nlohmann's default object sorts its keys, so the order written here does not matter, but the
  // body sent must match the dumped text exactly.
  EXPECT_EQ(server.requests()[0].body,
            json::object(
                {{"messages", {message("system", condensing_prompt), message("user", transcript)}},
                 {"model", "glm-5.2"},
                 {"stream", false}})
                .dump());
  std::vector<json> expected = {
      system, message("system", std::string(summary_message_prefix) + "- wants a plan")};
  expected.insert(expected.end(), talk.begin() + 22, talk.end());
  EXPECT_EQ(request, expected);
  // An exact text match, so key order and the lack of spaces are part of what is checked.
  EXPECT_EQ(testing::read_file(stored_file()),
            R"({"recap":"- wants a plan","up_to":22,"conversation_id":"conv-1"})");
  EXPECT_EQ(channel->messages(), std::vector<std::string>{condensing_event});
  EXPECT_EQ(recorded, (decltype(recorded){{"glm-5.2", 900, 40}}));

  // The next turn has two more messages; the summary is used without a new request.
  std::vector<json> longer = conversation(32, 4000);
  // The stored 22 still points at the same message, as the first 30 are unchanged. Ten messages of
  // about 1000 tokens each remain after it, which does not trigger another request.
  const std::vector<json> next = compact(with_system(longer));
  EXPECT_EQ(server.requests().size(), 1U);
  std::vector<json> reused = {expected[0], expected[1]};
  reused.insert(reused.end(), longer.begin() + 22, longer.end());
  EXPECT_EQ(next, reused);
}

// 12 messages less 3 covered leaves 9. At 10000 tokens each they far outweigh the 30000 that get
// condensed elsewhere, so it is their number that prevents a request. The result is the system
// message, the summary and those 9, hence 11.
TEST_F(CompactionTest, NineMessagesAfterTheStoredPositionAreNeverCondensed) {
  testing::write_file(stored_file(), R"({"recap":"old","up_to":3})");
  const std::vector<json> talk = conversation(12, 40000);
  const std::vector<json> request = compact(with_system(talk));
  EXPECT_EQ(server.requests().size(), 0U);
  ASSERT_EQ(request.size(), 11U);
  EXPECT_EQ(request[1]["content"], std::string(summary_message_prefix) + "old");
  EXPECT_EQ(request[2], talk[3]);
}

TEST_F(CompactionTest, StoredSummaryIsMergedIntoTheNextOne) {
  // Key order and unknown keys must not matter when reading, and "extra" is gone once the file is
  // rewritten.
  testing::write_file(stored_file(), R"({"up_to":2,"recap":"earlier brief","extra":1})");
  const std::vector<json> talk = conversation(20, 8000);
  server.answer_next(summary_reply("merged"));
  const std::vector<json> request = compact(with_system(talk));
  const json body = server.request_body(0);
  const std::string transcript = body["messages"][1]["content"];
  // The old recap opens the transcript and the messages follow from its position: 20 less 8 kept
  // ends the range at 12, so m2 to m11 are sent. The new up_to is 12, counted from the start of
  // the conversation, not the 10 just condensed.
  EXPECT_TRUE(transcript.starts_with("Summary so far:\nearlier brief\nuser: m2 ")) << transcript;
  EXPECT_NE(transcript.find("assistant: m11 "), std::string::npos);
  EXPECT_EQ(transcript.find("m12 "), std::string::npos);
  EXPECT_EQ(request.size(), 2U + 8U);
  EXPECT_EQ(testing::read_file(stored_file()),
            R"({"recap":"merged","up_to":12,"conversation_id":"conv-1"})");
}

TEST_F(CompactionTest, FailedOrEmptySummariesChangeNothing) {
  const std::vector<json> talk = conversation(30, 4000);
  const std::vector<json> uncondensed = with_system(talk);
  // The cases are an error status, a body that is not JSON, a reply left blank once its reasoning
  // is cut, and a blank reply without usage.
  for (testing::ScriptedResponse response :
       {testing::ScriptedResponse::text(500, "down"), testing::ScriptedResponse::text(200, "nope"),
        summary_reply("<think>only reasoning</think>  "), summary_reply("   ", false)}) {
    // A new channel per case shows that each turn sends the event exactly once, even when the
    // summary then fails.
    channel = std::make_shared<testing::RecordingChannel>();
    server.answer_next(response);
    EXPECT_EQ(compact(uncondensed), uncondensed);
    EXPECT_EQ(channel->messages(), std::vector<std::string>{condensing_event});
  }
  // read_file gives "<missing>" when there is no file.
  EXPECT_EQ(testing::read_file(stored_file()), "<missing>");
  // Tokens are recorded even when the summary they paid for is thrown away.
  EXPECT_EQ(recorded.size(), 1U); // only the reasoning-only reply reported usage
}

TEST_F(CompactionTest, WithoutSavingHistoryOrAnIdNothingIsStored) {
  const std::vector<json> talk = conversation(30, 4000);
  // Two replies are needed: the first turn stores nothing, so the second has to ask again. Both
  // still return condensed messages.
  server.answer_next(summary_reply("brief"));
  server.answer_next(summary_reply("brief"));
  EXPECT_EQ(compact(with_system(talk), "conv-1", false).size(), 2U + 8U);
  EXPECT_EQ(compact(with_system(talk), std::nullopt).size(), 2U + 8U);
  EXPECT_EQ(server.requests().size(), 2U);
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "compactions" / "conv-1.json"));
}

TEST_F(CompactionTest, UnusableStoredCompactionsCountAsEmpty) {
  const std::vector<json> talk = conversation(5, 100);
  // Five short messages stay far below condensing size, so only the stored file can alter the
  // result. A position equal to the message count is rejected (5 of 5), as is a negative one.
  for (const std::string& stored :
       {std::string("{not json"), std::string(R"({"recap":"   ","up_to":3})"),
        std::string(R"({"recap":"x","up_to":5})"), std::string(R"({"recap":"x","up_to":-1})")}) {
    testing::write_file(stored_file(), stored);
    const std::vector<json> request = compact(with_system(talk));
    std::vector<json> expected = with_system(talk);
    // Only the blank recap matches this quoted search. Its position still holds, so m0 to m2 are
    // dropped with no summary message in their place, leaving the system message, m3 and m4.
    if (stored.find("\"   \"") != std::string::npos) {
      expected.erase(expected.begin() + 1, expected.begin() + 4);
    }
    EXPECT_EQ(request, expected) << stored;
  }
  // An id that sanitizes to nothing reads no file.
  EXPECT_EQ(compact(with_system(talk), "../.."), with_system(talk));
}

// Both "c.1" and "c1" map to c1.json, so the conversation_id inside the file decides whose summary
// it is. A turn under the other id may condense for its own request, but must neither read,
// overwrite nor remove the file.
TEST_F(CompactionTest, TwoIdsOfOneFileNameNeverShareASummary) {
  const std::filesystem::path file = app.data_dir() / "compactions" / "c1.json";
  const std::string of_c_1 = R"({"recap":"brief of c.1","up_to":22,"conversation_id":"c.1"})";
  const std::vector<json> talk = conversation(30, 4000);
  server.answer_next(summary_reply("brief of c.1"));
  compact(with_system(talk), "c.1");
  EXPECT_EQ(testing::read_file(file), of_c_1);

  // c1's turn neither starts from c.1's summary nor replaces it.
  server.answer_next(summary_reply("brief of c1"));
  const std::vector<json> other = compact(with_system(talk), "c1");
  ASSERT_EQ(server.requests().size(), 2U);
  const std::string transcript = server.request_body(1)["messages"][1]["content"];
  // Starting at m0, with no "Summary so far:" before it, shows the other id's recap was not merged
  // in.
  EXPECT_TRUE(transcript.starts_with("user: m0 ")) << transcript.substr(0, 40);
  EXPECT_EQ(other[1]["content"], std::string(summary_message_prefix) + "brief of c1");
  EXPECT_EQ(testing::read_file(file), of_c_1);

  // c.1 goes on from its own summary.
  const std::vector<json> again = compact(with_system(conversation(32, 4000)), "c.1");
  EXPECT_EQ(server.requests().size(), 2U);
  EXPECT_EQ(again[1]["content"], std::string(summary_message_prefix) + "brief of c.1");

  remove_compaction(app, "c1");
  EXPECT_EQ(testing::read_file(file), of_c_1);
  remove_compaction(app, "c.1");
  EXPECT_EQ(testing::read_file(file), "<missing>");
}

// Without a conversation_id, the file belongs to the id that equals its name: c1 gets the recap,
// while c.1 gets its messages back unchanged.
TEST_F(CompactionTest, AFileThatNamesNoConversationIsTheSummaryOfTheIdItIsNamedAfter) {
  const std::filesystem::path file = app.data_dir() / "compactions" / "c1.json";
  const std::string old_form = R"({"recap":"old","up_to":3})";
  testing::write_file(file, old_form);
  const std::vector<json> short_talk = conversation(12, 100);
  EXPECT_EQ(compact(with_system(short_talk), "c.1"), with_system(short_talk));
  const std::vector<json> own = compact(with_system(short_talk), "c1");
  ASSERT_EQ(own.size(), 2U + 9U);
  EXPECT_EQ(own[1]["content"], std::string(summary_message_prefix) + "old");

  // Only c1 writes over it, and names itself.
  const std::vector<json> talk = conversation(30, 4000);
  server.answer_next(summary_reply("brief of c.1"));
  compact(with_system(talk), "c.1");
  EXPECT_EQ(testing::read_file(file), old_form);
  server.answer_next(summary_reply("brief of c1"));
  compact(with_system(talk), "c1");
  // Index 1 is c1's request, because the short turns sent none and c.1's came first.
  EXPECT_TRUE(server.request_body(1)["messages"][1]["content"].get<std::string>().starts_with(
      "Summary so far:\nold\n"));
  EXPECT_EQ(testing::read_file(file),
            R"({"recap":"brief of c1","up_to":22,"conversation_id":"c1"})");
}

TEST(EstimateTokens, TextBytesByFourPlusImages) {
  const json image_part = {{"type", "image_url"}, {"image_url", {{"url", "data:,"}}}};
  // Division rounds down: 4003 / 4 gives 1000.
  EXPECT_EQ(estimate_tokens({message("user", std::string(4003, 'a'))}), 1000U);
  // Eight text bytes give 2 tokens. An image counts 1200 whether a part has only the image_url key
  // or only the type, and the bare number 7 adds nothing.
  EXPECT_EQ(estimate_tokens({json::parse(R"({"role":"user","content":[
      {"type":"text","text":"12345678"},{"image_url":null},{"type":"image_url"},7]})")}),
            2U + 2400U);
  std::vector<json> ten_images(10, {{"role", "user"}, {"content", {image_part}}});
  EXPECT_EQ(estimate_tokens(ten_images), 12000U);
  // Null or absent content counts as zero, and the 16-byte tool call id is not counted either.
  EXPECT_EQ(
      estimate_tokens(
          {json::parse(
               R"({"role":"assistant","content":null,"tool_calls":[{"id":"xxxxxxxxxxxxxxxx"}]})"),
           json::parse(R"({"role":"user"})")}),
      0U);
}

TEST(ApplyCompaction, SummaryMessageOnlyWhenTheRecapSaysSomething) {
  const std::vector<json> system = {message("system", "s")};
  const std::vector<json> talk = {message("user", "a"), message("assistant", "b"),
                                  message("system", "late"), message("user", "c")};
  // The position applies even with a blank recap: the first two messages go and no summary message
  // is added. The later system message is treated like any other conversation message.
  EXPECT_EQ(apply_compaction(system, Compaction{" \n", 2}, talk),
            (std::vector<json>{system[0], talk[2], talk[3]}));
  // The recap is inserted as it stands, spaces included; blankness only decides whether the
  // message appears.
  EXPECT_EQ(
      apply_compaction(system, Compaction{" r ", 3}, talk),
      (std::vector<json>{system[0], message("system", std::string(summary_message_prefix) + " r "),
                         talk[3]}));
}

// Splitting stops at the first message of another role, so "d" stays in the conversation and
// positions such as up_to count it.
TEST(SplitSystemMessages, OnlyTheLeadingRunIsSystem) {
  const SplitMessages split = split_system_messages({message("system", "a"), message("system", "b"),
                                                     message("user", "c"), message("system", "d")});
  EXPECT_EQ(split.system.size(), 2U);
  EXPECT_EQ(split.conversation.size(), 2U);
}

TEST_F(CompactionTest, ImagePartsAddNothingToTheTranscript) {
  std::vector<json> talk = conversation(30, 4000);
  talk[0] = json::parse(R"({"role":"user","content":[{"type":"image_url","image_url":{"url":
      "data:,"}},{"type":"text","text":"What is this?"}]})");
  // A message with only whitespace gets no transcript line at all, not even its role, so m2
  // directly follows the first message's text.
  talk[1] = message("assistant", " \n ");
  server.answer_next(summary_reply("brief"));
  compact(with_system(talk));
  const std::string transcript = server.request_body(0)["messages"][1]["content"];
  EXPECT_TRUE(transcript.starts_with("user: What is this?\nuser: m2 ")) << transcript.substr(0, 40);
}

} // namespace
} // namespace quenbrix::chat
