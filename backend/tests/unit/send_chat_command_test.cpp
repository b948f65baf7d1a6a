/*
 * Drives the `send_chat` command from its JSON arguments to its outcome, which comes back as an
 * Answer, while streamed events land on page channel 7. Each test creates its MemorySecrets before
 * the harness. The first stores a key and points the endpoint at a fake server, whose streamed
 * text must come out as typed events; the other two expect a rejection, for want of a key or of an
 * argument.
 */
#include <gtest/gtest.h>

#include "secrets/secrets.h"
#include "support/command_harness.h"
#include "support/fake_chat_server.h"
#include "support/memory_secrets.h"

namespace quenbrix {
namespace {

using nlohmann::json;
using testing::sse_answer;
using testing::sse_text;

json chat_args(const std::string& request_id) {
  // The number after the colon in `onEvent` is the id the tests pass to harness.channel(), so the
  // two must stay the same.
  return {{"messages", json::array({{{"role", "user"}, {"content", "Hi"}}})},
          {"webSearch", false},
          {"projectId", nullptr},
          {"requestId", request_id},
          {"onEvent", "__CHANNEL__:7"}};
}

TEST(SendChatCommand, PageChannelGetsTheEventsInOrderBeforeTheCommandResolves) {
  testing::MemorySecrets secrets;
  // Stored with blanks on both sides; the Authorization check below expects them gone.
  ASSERT_TRUE(store_scaleway_key("  sk-command  "));
  testing::FakeChatServer server;
  testing::ScopedEnv endpoint{"PENNORK_ENDPOINT", server.endpoint()};
  server.answer_next(sse_answer(testing::cut_into(sse_text({"Hello", ", ", "world"}), 9),
                                std::chrono::milliseconds(5)));
  testing::CommandHarness harness;

  const testing::Answer answer = harness.call("send_chat", chat_args("req-cmd"));

  ASSERT_TRUE(answer.resolved) << answer.failure();
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(harness.channel(7)->messages(),
            (std::vector<std::string>{R"({"type":"Token","data":"Hello"})",
                                      R"({"type":"Token","data":", "})",
                                      R"({"type":"Token","data":"world"})", R"({"type":"Done"})"}));
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer sk-command");
  // The request id must not stay registered once the command has resolved.
  EXPECT_FALSE(harness.cancellations.contains("req-cmd"));
}

TEST(SendChatCommand, FailureIsTheRejection) {
  testing::MemorySecrets secrets;
  testing::CommandHarness harness;
  const testing::Answer answer = harness.call("send_chat", chat_args("req-none"));
  ASSERT_TRUE(answer.handled);
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.failure(), "No Scaleway key yet \xE2\x80\x94 add one in Settings \xE2\x86\x92 "
                              "Scaleway API key to start chatting.");
  EXPECT_TRUE(harness.channel(7)->messages().empty());
}

TEST(SendChatCommand, MissingArgumentsAreRejectedBeforeTheTurn) {
  testing::MemorySecrets secrets;
  testing::CommandHarness harness;
  json args = chat_args("req-args");
  // The other arguments stay as they were, so the failure has to name `webSearch`.
  args.erase("webSearch");
  const testing::Answer answer = harness.call("send_chat", args);
  EXPECT_FALSE(answer.resolved);
  EXPECT_TRUE(answer.failure().starts_with("invalid args `webSearch` for command `send_chat`: "))
      << answer.failure();
}

} // namespace
} // namespace quenbrix
