#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <tuple>

#include "chat/chat_turn.h"
#include "chat/send_chat.h"
#include "glm/stream_reader.h"
#include "settings/app_settings.h"
#include "support/fake_chat_server.h"
#include "support/recording_channel.h"
#include "support/test_app.h"

namespace quenbrix::chat {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::content_chunk;
using testing::cut_into;
using testing::reasoning_chunk;
using testing::sse;
using testing::sse_answer;
using testing::sse_done;
using testing::sse_text;
using testing::usage_chunk;

// Events are compared as serialized text, so these constants spell out the UTF-8 bytes of the
// emoji and the ellipsis.
const std::string thinking_event =
    "{\"type\":\"Status\",\"data\":\"\xF0\x9F\xA4\x94 Thinking\xE2\x80\xA6\"}";
const std::string done_event = R"({"type":"Done"})";

// Built by hand because nlohmann::json sorts object keys and would put "data" before "type"; only
// the text itself is dumped, to get the right escaping.
std::string token_event(const std::string& text) {
  return R"({"type":"Token","data":)" + json(text).dump() + "}";
}
std::string error_event(const std::string& text) {
  return R"({"type":"Error","data":)" + json(text).dump() + "}";
}
std::string usage_event(std::uint64_t tokens) {
  return R"({"type":"Usage","data":)" + std::to_string(tokens) + "}";
}

json user(const std::string& text) {
  return {{"role", "user"}, {"content", text}};
}
json page_system() {
  return {{"role", "system"}, {"content", "Today is Monday."}};
}

// Holds everything a turn needs, with defaults under which it succeeds. A test changes fields
// before sending, since the services read them during the call.
class ChatTurnTest : public ::testing::Test {
protected:
  ChatTurnTest() {
    // Quick limits so that silent servers end the tests soon.
    http_options.connect_timeout = milliseconds(2000);
    http_options.read_timeout = milliseconds(5000);
  }

  // The callbacks capture the fixture and read its fields when called, so a set failure field wins
  // over the stored value. The HTTP options are copied right here, so changes to them must be made
  // before send.
  ChatServices services() {
    ChatServices s;
    s.scaleway_key = [this]() -> Result<std::optional<std::string>> {
      if (key_failure) {
        return fail(*key_failure);
      }
      return key;
    };
    s.load_memories = [this](const AppHandle&) -> Result<std::vector<MemoryItem>> {
      if (memories_failure) {
        return fail(*memories_failure);
      }
      return memories;
    };
    s.project_prompt_block = [this](const AppHandle&, const std::string& id) {
      // The lock keeps the list whole if the service is called from another thread than the
      // test's; the usage callback below does the same.
      std::lock_guard guard(mutex);
      projects_asked.push_back(id);
      return project_block;
    };
    s.record_ai_usage = [this](const std::string& model, std::uint64_t input,
                               std::uint64_t output) {
      std::lock_guard guard(mutex);
      recorded.emplace_back(model, input, output);
    };
    s.http_options = http_options;
    return s;
  }

  // Sends with web search off and hands over whatever channel the fixture holds now. Tests that
  // send several times put in a new channel first, so that each turn's events can be compared
  // alone.
  Status send(std::vector<json> messages, std::optional<std::string> request_id = std::nullopt,
              std::optional<std::string> project_id = std::nullopt) {
    SendChatRequest request;
    request.messages = std::move(messages);
    request.web_search = false;
    request.project_id = std::move(project_id);
    request.request_id = std::move(request_id);
    request.channel = channel;
    return send_chat(app, cancellations, std::move(request), services());
  }

  std::vector<std::string> events() const { return channel->messages(); }

  testing::TestApp app;
  testing::FakeChatServer server;
  // Its initializer asks the server for its address, so the server must be declared above it.
  testing::ScopedEnv endpoint{"PENNORK_ENDPOINT", server.endpoint()};
  Cancellations cancellations;
  std::shared_ptr<testing::RecordingChannel> channel =
      std::make_shared<testing::RecordingChannel>();
  net::HttpClientOptions http_options;

  std::optional<std::string> key = std::string("sk-test");
  std::optional<std::string> key_failure;
  std::vector<MemoryItem> memories;
  std::optional<std::string> memories_failure;
  std::optional<std::string> project_block;

  std::mutex mutex;
  std::vector<std::string> projects_asked;
  // Each entry holds the model, then input tokens, then output tokens.
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> recorded;
};

TEST_F(ChatTurnTest, PlainTurnStreamsTokensUsageAndDone) {
  // Two reasoning chunks must give one Thinking event, and the keep-alive comment must give none.
  // The usage event carries the sum, 12 + 30 = 42, while the recorded usage keeps the two numbers
  // apart.
  const std::string body =
      sse(reasoning_chunk("Let me")) + sse(reasoning_chunk(" think")) + sse(content_chunk("Hel")) +
      ": keep-alive\n\n" + sse(content_chunk("lo w\xC3\xB6")) +
      sse(content_chunk("rld \xF0\x9F\x98\x80")) + sse(usage_chunk(12, 30)) + sse_done;
  // Seven-byte network pieces split lines and the two multi-byte characters.
  server.answer_next(sse_answer(cut_into(body, 7)));

  const Status status = send({page_system(), user("Hi")}, "req-1");

  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(events(), (std::vector<std::string>{
                          thinking_event, token_event("Hel"), token_event("lo w\xC3\xB6"),
                          token_event("rld \xF0\x9F\x98\x80"), usage_event(42), done_event}));
  EXPECT_EQ(recorded, (decltype(recorded){{"glm-5.2", 12, 30}}));
  EXPECT_FALSE(cancellations.contains("req-1"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The body is compared as text, so it also fixes compact output with sorted keys, such as
  // "content" before "role".
  EXPECT_EQ(requests[0].body,
            R"({"max_tokens":8192,"messages":[{"content":"Today is Monday.","role":"system"},)"
            R"({"content":"Hi","role":"user"}],"model":"glm-5.2","stream":true,)"
            R"("stream_options":{"include_usage":true}})");
}

TEST_F(ChatTurnTest, UsageOfAChunkComesBeforeItsToken) {
  // One chunk carries both text and usage, which makes the order of the two events visible. A
  // total of 0 is still reported.
  json chunk = content_chunk("A");
  chunk["usage"] = {{"prompt_tokens", 0}, {"completion_tokens", 0}};
  server.answer_next(sse_answer({sse(chunk) + sse_done}));

  ASSERT_TRUE(send({user("Hi")}));
  EXPECT_EQ(events(), (std::vector<std::string>{usage_event(0), token_event("A"), done_event}));
}

TEST_F(ChatTurnTest, ThinkingStatusIsSentOncePerCall) {
  // The status appears for the first reasoning chunk only; an empty one and one that arrives after
  // text must not repeat it.
  server.answer_next(sse_answer({sse(reasoning_chunk("a")) + sse(reasoning_chunk("")) +
                                 sse(content_chunk("x")) + sse(reasoning_chunk("b")) + sse_done}));
  ASSERT_TRUE(send({user("Hi")}));
  EXPECT_EQ(events(), (std::vector<std::string>{thinking_event, token_event("x"), done_event}));
}

TEST_F(ChatTurnTest, ReasoningWrittenIntoTheTextIsPassedOnRawButNotCountedAsAnAnswer) {
  server.answer_next(sse_answer({sse_text({"<think>plan</think>", "Answer"})}));
  ASSERT_TRUE(send({user("Hi")}));
  EXPECT_EQ(events(), (std::vector<std::string>{token_event("<think>plan</think>"),
                                                token_event("Answer"), done_event}));
}

TEST_F(ChatTurnTest, ReplyWithNothingToShowEndsWithErrorThenDone) {
  // Five streams that leave nothing readable: an unclosed reasoning block, the end marker alone,
  // nothing at all, white space, and a tool call written as text. The turn still counts as
  // successful, with the error sent as an event before Done.
  for (const std::string& stream :
       {sse_text({"<think>only ", "reasoning"}), std::string(sse_done), std::string(),
        sse_text({"  \n"}), sse_text({"<tool_call>web_search\n<arg_key>q</arg_key>"})}) {
    channel = std::make_shared<testing::RecordingChannel>();
    // The empty stream is sent as a single newline, which carries no event.
    server.answer_next(sse_answer({stream.empty() ? "\n" : stream}));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(send({user("Hi")}));
    // The pass without tools writes no diagnostic line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const std::vector<std::string> sent = events();
    // Guards the index below: size() is unsigned, so subtracting 2 from a shorter list would wrap
    // around.
    ASSERT_GE(sent.size(), 2U) << stream;
    EXPECT_EQ(sent[sent.size() - 2], error_event(empty_answer_error)) << stream;
    EXPECT_EQ(sent.back(), done_event) << stream;
  }
}

TEST_F(ChatTurnTest, MalformedChunksAndInvalidUtf8DoNotBreakTheTurn) {
  // Nine events of the wrong shape or with bad bytes must not stop the last usable one from
  // arriving. The index 18446744073709551615 is the largest unsigned 64-bit value, so adding 1 to
  // it, as when sizing a list, would wrap to 0. The two invalid bytes after "ok" each become their
  // own U+FFFD.
  const std::string body =
      "data: 42\n\n"
      "data: {\"choices\":\"x\"}\n\n"
      "data: {\"delta\":null}\n\n"
      "data: {\"choices\":[{\"delta\":null}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":18446744073709551615}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":-5}]}}]}\n\n"
      "data: {\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":2}}\n\n"
      "data: not json at all\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"ok \xFF\xFE\"}}]}\n\n"
      "data: [DONE]\n\n";
  server.answer_next(sse_answer(cut_into(body, 5)));
  ASSERT_TRUE(send({user("Hi")}));
  EXPECT_EQ(events(),
            (std::vector<std::string>{token_event("ok \xEF\xBF\xBD\xEF\xBF\xBD"), done_event}));
  // A negative prompt count voids the whole usage object, even though the completion count beside
  // it is valid.
  EXPECT_TRUE(recorded.empty());
}

TEST_F(ChatTurnTest, StreamEndingWithoutDoneKeepsTheText) {
  // The last event breaks off inside its JSON and has no closing blank line. It is dropped without
  // an error, and the missing end marker does not turn the finished text into a failure.
  server.answer_next(sse_answer({sse(content_chunk("partial")) + "data: {\"choices\":[{\"del"}));
  ASSERT_TRUE(send({user("Hi")}));
  EXPECT_EQ(events(), (std::vector<std::string>{token_event("partial"), done_event}));
}

TEST_F(ChatTurnTest, EventsAfterDoneAreNotRead) {
  server.answer_next(sse_answer({sse_text({"a"}) + sse(content_chunk("after"))}));
  ASSERT_TRUE(send({user("Hi")}));
  EXPECT_EQ(events(), (std::vector<std::string>{token_event("a"), done_event}));
}

TEST_F(ChatTurnTest, NoKeyFailsBeforeAnything) {
  // A stored key of only white space is treated like no key at all.
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>(), std::optional<std::string>("   \t")}) {
    key = stored;
    const Status status = send({user("Hi")}, "req-nokey");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "No Scaleway key yet \xE2\x80\x94 add one in Settings \xE2\x86\x92 "
                              "Scaleway API key to start chatting.");
  }
  // This failure is only returned: no Error event is sent, the request id leaves no entry behind,
  // and the server is not contacted.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(cancellations.size(), 0U);
  EXPECT_EQ(server.requests().size(), 0U);
}

TEST_F(ChatTurnTest, CredentialStoreFailureIsReturned) {
  key_failure = "The credential store is locked.";
  const Status status = send({user("Hi")});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "The credential store is locked.");
  EXPECT_TRUE(events().empty());
}

TEST_F(ChatTurnTest, KeyIsSentTrimmed) {
  key = "  sk-spaced \n";
  server.answer_next(sse_answer({sse_text({"ok"})}));
  ASSERT_TRUE(send({user("Hi")}));
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer sk-spaced");
}

TEST_F(ChatTurnTest, MalformedSettingsFailWithTheirTextAndUnregisterTheRequest) {
  testing::write_file(app.data_dir() / "settings.json", "{\"save_history\": 3}");
  // The expected text is taken from load_settings itself, so the test holds even if the parser
  // words its message differently.
  const Result<AppSettings> expected = load_settings(app);
  ASSERT_FALSE(expected);
  const Status status = send({user("Hi")}, "req-settings");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), expected.error());
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(cancellations.contains("req-settings"));
}

TEST_F(ChatTurnTest, UnreadableMemoriesFailTheTurnBeforeAnyRequest) {
  // Memories are loaded before the request is built, so a failure here must reach the caller
  // unchanged and without any event.
  memories_failure = "invalid type: string \"x\", expected a sequence at line 1 column 3";
  const Status status = send({user("Hi")});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), *memories_failure);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(server.requests().size(), 0U);
}

TEST_F(ChatTurnTest, EngineSystemMessageGoesFirst) {
  // Written through the app's settings, because send_chat loads them from there. The extra spaces
  // show that the text is trimmed before use.
  ASSERT_TRUE(update_settings(app, [](AppSettings& s) -> Status {
    s.about_you = "  I teach physics. ";
    s.custom_instructions = "Be brief.";
    return {};
  }));
  // The second memory is blank and must be left out of the list; the first is trimmed to "- Likes
  // tea".
  memories = {MemoryItem{"1", " Likes tea ", "1"}, MemoryItem{"2", "  ", "2"}};
  project_block = "You are working within the user's project \"P\". Follow these project "
                  "instructions:\nCite sources.";
  server.answer_next(sse_answer({sse_text({"ok"})}));

  ASSERT_TRUE(send({page_system(), user("Hi")}, std::nullopt, "proj-1"));

  const json sent = server.request_body(0)["messages"];
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[0]["role"], "system");
  // The sections come in a fixed order: about the user, instructions, memories, project. A blank
  // line separates them, and since the memory list ends with its own newline, three newlines stand
  // before the project block. This message goes ahead of the page's own system message, which
  // stays as it was.
  EXPECT_EQ(sent[0]["content"],
            "Here is context the user shared about themselves. Use it to personalize your "
            "responses when relevant:\nI teach physics.\n\n"
            "The user has provided the following instructions for how you should respond. Follow "
            "them unless they conflict with safety:\nBe brief.\n\n"
            "Here are things you remember about the user from past conversations. Use them when "
            "relevant, but don't bring them up unprompted:\n- Likes tea\n\n\n" +
                *project_block);
  EXPECT_EQ(sent[1], page_system());
  EXPECT_EQ(projects_asked, std::vector<std::string>{"proj-1"});
}

TEST_F(ChatTurnTest, NothingToSayAddsNoSystemMessageAndEmptyProjectIdIsNotAsked) {
  // A list with only blank memories must not produce a heading without entries. The empty project
  // id counts as no project, so the block set below must not show up in the request.
  memories = {MemoryItem{"1", "   ", "1"}};
  project_block = "never used";
  server.answer_next(sse_answer({sse_text({"ok"})}));
  ASSERT_TRUE(send({page_system(), user("Hi")}, std::nullopt, ""));
  const json sent = server.request_body(0)["messages"];
  EXPECT_EQ(sent, json({page_system(), user("Hi")}));
  EXPECT_TRUE(projects_asked.empty());
}

TEST_F(ChatTurnTest, FailedStatusesAreSentAsErrorAndReturned) {
  const std::string context_text =
      "This conversation has grown too long for the model to handle. Start a new chat "
      "(\xEF\xBC\x8B New chat) to keep going \xE2\x80\x94 your history is saved.";
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // The text about a too long conversation needs both a matching status and a matching phrase: the
  // same body gives it for 400 but not for 422. In the 503 row the K is the Kelvin sign U+212A,
  // which lower-cases to k only under Unicode rules, and the literal is split because E would
  // extend the hex escape. For 429 the body is passed on with its white space, and for 502 the bad
  // byte becomes U+FFFD.
  const std::vector<Case> cases = {
      {401, "bad key", "Scaleway rejected the API key (401 Unauthorized)."},
      {403, "", "Scaleway rejected the API key (403 Forbidden)."},
      {500, "", "Scaleway returned 500 Internal Server Error: "},
      {429, " Slow down \n", "Scaleway returned 429 Too Many Requests:  Slow down \n"},
      {400, "Input tokens exceed the limit", context_text},
      {422, "Input tokens exceed the limit",
       "Scaleway returned 422 Unprocessable Entity: Input tokens exceed the limit"},
      {413, "Request exceeds the model's CoNtExT WiNdOw", context_text},
      {503,
       "TOO MANY TO\xE2\x84\xAA"
       "ENS",
       context_text},
      {599, "odd", "Scaleway returned 599 <unknown status code>: odd"},
      {502, "bad \xFF", "Scaleway returned 502 Bad Gateway: bad \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    channel = std::make_shared<testing::RecordingChannel>();
    server.answer_next(testing::ScriptedResponse::text(c.status, c.body));
    const Status status = send({user("Hi")}, "req-status");
    ASSERT_FALSE(status) << c.status;
    EXPECT_EQ(status.error(), c.text) << c.status;
    // The same text goes to the page and to the caller, and no Done follows a failed turn.
    EXPECT_EQ(events(), std::vector<std::string>{error_event(c.text)}) << c.status;
    EXPECT_FALSE(cancellations.contains("req-status"));
  }
}

TEST_F(ChatTurnTest, ConnectionFailuresHaveTheirTexts) {
  {
    // Overrides the fixture's endpoint inside this block with a port where nothing listens. Only
    // the start of the message is compared, as the rest depends on the underlying error.
    testing::ScopedEnv closed{"PENNORK_ENDPOINT",
                              "http://127.0.0.1:" + std::to_string(testing::closed_local_port()) +
                                  "/v1"};
    const Status status = send({user("Hi")});
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with("Could not connect to Scaleway: ")) << status.error();
    EXPECT_EQ(events(), std::vector<std::string>{error_event(status.error())});
  }
  {
    channel = std::make_shared<testing::RecordingChannel>();
    // An empty endpoint yields no usable address, so the failure gets the general connection text
    // and not the one for a refused connect.
    testing::ScopedEnv empty{"PENNORK_ENDPOINT", ""};
    const Status status = send({user("Hi")});
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with("The connection to Scaleway failed: "))
        << status.error();
    EXPECT_EQ(events(), std::vector<std::string>{error_event(status.error())});
  }
}

TEST_F(ChatTurnTest, SilentServerTimesOut) {
  http_options.read_timeout = milliseconds(300);
  server.answer_next(testing::ScriptedResponse::never_answer());
  const Status status = send({user("Hi")});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Scaleway stopped responding (timed out). Please try again.");
  EXPECT_EQ(events(), std::vector<std::string>{error_event(status.error())});
}

TEST_F(ChatTurnTest, StreamFallingSilentTimesOutMidReply) {
  http_options.read_timeout = milliseconds(300);
  testing::ScriptedResponse response = sse_answer({sse(content_chunk("Hal"))});
  // The server sends one piece and then goes quiet, so the limit strikes while the reply is being
  // read. The token already sent stays, and the wording differs from a timeout before the response
  // head.
  response.silent_after_pieces = true;
  server.answer_next(response);
  const Status status = send({user("Hi")});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Scaleway stopped responding mid-reply (timed out). Please try again.");
  EXPECT_EQ(events(), (std::vector<std::string>{token_event("Hal"), error_event(status.error())}));
}

TEST_F(ChatTurnTest, BodyCutOffMidStreamDropsTheReply) {
  testing::ScriptedResponse response =
      testing::ScriptedResponse::text(200, sse(content_chunk("Half")) + sse_text({"never"}));
  response.content_type = "text/event-stream";
  // Cuts the connection four bytes into the second event. The first event is complete and its
  // token is sent, but unlike a stream that merely ends without its marker, a broken body makes
  // the turn fail.
  response.close_after_bytes = sse(content_chunk("Half")).size() + 4;
  server.answer_next(response);
  const Status status = send({user("Hi")});
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with(
      "The connection to Scaleway dropped mid-reply \xE2\x80\x94 please try again. ("))
      << status.error();
  EXPECT_TRUE(status.error().ends_with(")"));
  EXPECT_EQ(events(), (std::vector<std::string>{token_event("Half"), error_event(status.error())}));
}

TEST_F(ChatTurnTest, StopBeforeTheTurnStartsSendsOnlyDone) {
  // Cancelling first leaves an entry that is already set, which the turn finds at its start. No
  // answer is scripted because no request may be made.
  cancel_request(cancellations, "req-early");
  const Status status = send({user("Hi")}, "req-early");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(events(), std::vector<std::string>{done_event});
  EXPECT_EQ(server.requests().size(), 0U);
  EXPECT_FALSE(cancellations.contains("req-early"));
}

TEST_F(ChatTurnTest, StopDuringASilentStreamEndsTheTurnAtOnce) {
  // Long enough that a read timeout cannot explain an early end; the time check below relies on
  // it.
  http_options.read_timeout = milliseconds(60000);
  testing::ScriptedResponse response = sse_answer({sse(content_chunk("Partial"))});
  response.silent_after_pieces = true;
  server.answer_next(response);
  // Cancels from inside the channel as soon as the first token arrives, when the server has
  // already stopped sending.
  channel->on_message = [this](const std::string&) { cancel_request(cancellations, "req-stop"); };

  const auto started = std::chrono::steady_clock::now();
  const Status status = send({user("Hi")}, "req-stop");
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(events(), (std::vector<std::string>{token_event("Partial"), done_event}));
  // Half the read limit: the stop ended the turn, not the silence.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_FALSE(cancellations.contains("req-stop"));
}

TEST_F(ChatTurnTest, StopWhileWaitingForTheResponseHeadIsANormalEnd) {
  http_options.read_timeout = milliseconds(60000);
  server.answer_next(testing::ScriptedResponse::never_answer());
  // send blocks this thread, so the stop has to come from another one. It waits until the server
  // has seen the request, which places the cancel in the wait for the response head.
  std::thread stopper([this] {
    server.http.wait_for_requests(1, milliseconds(10000));
    cancel_request(cancellations, "req-head");
  });
  const Status status = send({user("Hi")}, "req-head");
  // Joined before the first ASSERT, because a failing ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the program.
  stopper.join();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(events(), std::vector<std::string>{done_event});
}

TEST_F(ChatTurnTest, ImageInAnyMessageSwitchesToTheVisionModel) {
  server.answer_next(
      sse_answer({sse(content_chunk("A cat.")) + sse(usage_chunk(1500, 3)) + sse_done}));
  // The image sits in an earlier message and the last user message is plain text, so the choice of
  // model has to look at the whole conversation.
  const json image_message = json::parse(R"({"role":"user","content":[
      {"type":"text","text":"What is this?"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]})");
  ASSERT_TRUE(send(
      {page_system(), image_message, {{"role", "assistant"}, {"content", "?"}}, user("Well?")}));
  // The Model event comes before the first token, so the page can label the reply. The usage total
  // is 1500 + 3 = 1503, and it is recorded under the vision model's name.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "{\"type\":\"Model\",\"data\":\"Mistral (vision) \xE2\x80\x94 this reply "
                          "involves images\"}",
                          token_event("A cat."), usage_event(1503), done_event}));
  EXPECT_EQ(server.request_body(0)["model"], "mistral-small-3.1-24b-instruct-2503");
  EXPECT_EQ(recorded, (decltype(recorded){{"mistral-small-3.1-24b-instruct-2503", 1500, 3}}));
}

TEST(HasImagePart, OnlyAPartOfTypeImageUrlCounts) {
  EXPECT_FALSE(has_image_part({json::parse(R"({"role":"user","content":"image_url"})")}));
  EXPECT_FALSE(has_image_part(
      {json::parse(R"({"role":"user","content":[{"image_url":{"url":"data:,"}}]})")}));
  EXPECT_FALSE(has_image_part({json::parse(R"({"role":"user","content":[{"type":"text"}]})")}));
  // Messages that are not objects must be passed over without throwing; in the next check the same
  // holds for a part that is a plain number, after which the search goes on to the image.
  EXPECT_FALSE(has_image_part({json::parse(R"([1])"), json::parse(R"("x")")}));
  EXPECT_TRUE(
      has_image_part({json::parse(R"({"role":"user","content":[1,{"type":"image_url"}]})")}));
}

TEST_F(ChatTurnTest, RunawayReplyIsStoppedAndStillEndsWithDone) {
  std::string sentence = "Round and round the same sentence goes, never reaching any end at all ";
  // Pads the 70-byte sentence to exactly 100 bytes. The text must not grow past 100, or the
  // unsigned subtraction would wrap into a huge length.
  sentence += std::string(100 - sentence.size(), '~');
  std::vector<std::string> pieces;
  // Eighty differing lines, about 3,600 bytes, come first, so the repetition starts only after a
  // long stretch of normal text.
  for (int line = 0; line < 80; ++line) {
    pieces.push_back("Unique opening line number " + std::to_string(line) + " of the answer.\n");
  }
  for (int i = 0; i < 30; ++i) {
    pieces.push_back(sentence);
  }
  server.answer_next(sse_answer({sse_text(pieces)}));

  ASSERT_TRUE(send({user("Hi")}));

  std::vector<std::string> sent = events();
  ASSERT_GE(sent.size(), 3U);
  EXPECT_EQ(sent.back(), done_event);
  EXPECT_EQ(sent[sent.size() - 2], error_event(runaway_error_text));
  // The piece that made the reply look stuck was still shown, nothing after it.
  std::string shown;
  // The bound leaves out the closing Error and Done events, so only token text is joined.
  for (std::size_t i = 0; i + 2 < sent.size(); ++i) {
    shown += json::parse(sent[i])["data"].get<std::string>();
  }
  EXPECT_TRUE(glm::looks_stuck(shown));
  // Taking off the last sentence must make the text look normal again, which proves that the turn
  // stopped at the first piece that crossed the limit and not later.
  EXPECT_FALSE(glm::looks_stuck(shown.substr(0, shown.size() - sentence.size())));
}

TEST_F(ChatTurnTest, TurnRunsToItsEndWhenThePageIsGone) {
  // The channel now refuses messages, yet the turn must still read the reply and return success.
  channel->refuse = true;
  server.answer_next(sse_answer({sse_text({"nobody", " listens"})}));
  ASSERT_TRUE(send({user("Hi")}));
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST_F(ChatTurnTest, TrailingSlashesOfTheEndpointAreRemoved) {
  testing::ScopedEnv slashes{"PENNORK_ENDPOINT", server.endpoint() + "//"};
  server.answer_next(sse_answer({sse_text({"ok"})}));
  ASSERT_TRUE(send({user("Hi")}));
  EXPECT_EQ(server.requests().at(0).path, "/v1/chat/completions");
}

// Reuses the fixture but starts one step further in, so no key lookup, settings file or added
// system message takes part.
class AnswerPassTest : public ChatTurnTest {
protected:
  // Builds the turn by hand with default settings and the plain text model, then runs the chosen
  // pass. The braces fill the members in their declared order, so a change to ChatTurn's layout
  // must be repeated here.
  Status run_pass(AnswerPass pass) {
    const ChatServices s = services();
    const AppSettings settings;
    ChatTurn turn{app,     settings,          s,       "sk-test", channel,
                  nullptr, net::HttpClient(), history, "glm-5.2"};
    return run_answer_pass(turn, pass);
  }
  std::vector<json> history = {page_system(), user("Hi")};
};

TEST_F(AnswerPassTest, ForcedPassWithNothingToShowWritesItsDiagnosticLine) {
  server.answer_next(sse_answer({sse_text({"<think>still only reasoning"})}));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run_pass(AnswerPass::forced));
  // The count covers the raw text including the tag: "<think>still only reasoning" is 27 bytes,
  // although nothing of it is visible.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[search] forced no-tools pass also invisible (27B raw)\n");
  EXPECT_EQ(events(), (std::vector<std::string>{token_event("<think>still only reasoning"),
                                                error_event(empty_answer_error), done_event}));
  EXPECT_EQ(server.request_body(0)["max_tokens"], 8192);
  // A forced pass sends the history as it is, without adding a prompt.
  EXPECT_EQ(server.request_body(0)["messages"], json(history));
}

TEST_F(AnswerPassTest, ForcedPassWithAnAnswerEndsWithDone) {
  server.answer_next(sse_answer({sse_text({"Here it is."})}));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run_pass(AnswerPass::forced));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(events(), (std::vector<std::string>{token_event("Here it is."), done_event}));
}

TEST_F(AnswerPassTest, ExhaustedPassAsksForTheFinalAnswer) {
  server.answer_next(sse_answer({std::string(sse_done)}));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run_pass(AnswerPass::exhausted));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[search] exhausted-rounds pass invisible (0B raw)\n");
  const json body = server.request_body(0);
  // Twice the 8192 tokens that the forced pass asks for.
  EXPECT_EQ(body["max_tokens"], 16384);
  json expected = history;
  // The prompt is added as a last user message after the unchanged history.
  expected.push_back({{"role", "user"}, {"content", exhausted_pass_prompt}});
  EXPECT_EQ(body["messages"], expected);
  EXPECT_EQ(events(), (std::vector<std::string>{error_event(empty_answer_error), done_event}));
}

TEST_F(AnswerPassTest, FailedPassSendsNoDone) {
  server.answer_next(testing::ScriptedResponse::text(500, "down"));
  // A failed request ends with the Error event alone, unlike a reply with nothing to show, which
  // reports success and sends Error and then Done.
  const Status status = run_pass(AnswerPass::forced);
  ASSERT_FALSE(status);
  EXPECT_EQ(events(), std::vector<std::string>{error_event(status.error())});
}

} // namespace
} // namespace quenbrix::chat
