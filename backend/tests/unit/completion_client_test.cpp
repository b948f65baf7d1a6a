/*
 * These tests fix how the chat completion address is put together, what a single POST sends, and
 * how failures are worded for the user. post_chat_completion() takes no address, so the tests that
 * send a request set PENNORK_ENDPOINT first, and the ScopedEnv must still be in scope when the
 * call is made. Replies with an HTTP status come back as responses, while a failed connection
 * comes back as an error text. The wording tests call their functions directly and need no server.
 */
#include <gtest/gtest.h>

#include "glm/chat_endpoint.h"
#include "glm/completion_client.h"
#include "support/fake_chat_server.h"

namespace quenbrix::glm {
namespace {

using nlohmann::json;

TEST(CompletionUrl, TrailingSlashesAreRemovedBeforeThePath) {
  EXPECT_EQ(completion_url("https://api.example/v1"), "https://api.example/v1/chat/completions");
  // The whole run of slashes has to go, not just the last one: removing one would leave
  // "v1//chat/completions".
  EXPECT_EQ(completion_url("https://api.example/v1//"), "https://api.example/v1/chat/completions");
  // A base made of slashes alone shrinks to nothing, so the stripping must stop at the start of
  // the string.
  EXPECT_EQ(completion_url("///"), "/chat/completions");
  EXPECT_EQ(completion_url(""), "/chat/completions");
}

TEST(CompletionConfig, DefaultsIgnoreTheEnvironment) {
  // Port 1 is set as a decoy: if the defaults read the environment, base_url would come out as
  // this address instead of kScalewayApiBase.
  testing::ScopedEnv endpoint{"PENNORK_ENDPOINT", "http://127.0.0.1:1/v1"};
  const CompletionConfig config = default_completion_config();
  EXPECT_EQ(config.base_url, kScalewayApiBase);
  EXPECT_EQ(config.model, "glm-5.2");
  EXPECT_EQ(config.max_tokens, 8192U);
  EXPECT_TRUE(config.stream);
}

TEST(CompletionUrl, WithoutTheVariableRequestsGoToScaleway) {
  testing::ScopedEnv endpoint{"PENNORK_ENDPOINT", std::nullopt};
  // Both functions are checked together here, since the fallback base has to join with the path
  // without a doubled or missing slash.
  EXPECT_EQ(completion_url(chat_endpoint()), std::string(kScalewayApiBase) + "/chat/completions");
}

TEST(PostChatCompletion, SendsTheCallersBodyAndHandsBackAnyStatus) {
  testing::FakeChatServer server;
  // The extra slash sends the stripping through a real request; if it survived, the path seen by
  // the server would be "/v1//chat/completions".
  testing::ScopedEnv endpoint{"PENNORK_ENDPOINT", server.endpoint() + "/"};
  server.answer_next(testing::ScriptedResponse::text(503, "busy"));
  // The keys are deliberately out of alphabetical order and the text holds an escaped letter and
  // quotes, so the comparison of the sent body below shows both sorting and escaping.
  const json body = json::parse(R"({"stream":false,"model":"glm-5.2","messages":[
      {"role":"user","content":"caf\u00e9 \"q\""}],"b":1.5})");

  auto response = post_chat_completion(net::HttpClient(), "sk-one", body);

  // A 503 still counts as a successful result, because the server did answer; callers have to look
  // at status() themselves.
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status(), 503);
  EXPECT_EQ(read_error_body(response.value()), "busy");
  const auto requests = server.requests();
  // One recorded request means that the 503 was not retried. The check is an ASSERT because
  // requests[0] is read next.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-one");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, "{\"b\":1.5,\"messages\":[{\"content\":\"caf\xC3\xA9 \\\"q\\\"\","
                              "\"role\":\"user\"}],\"model\":\"glm-5.2\",\"stream\":false}");
}

TEST(PostChatCompletion, UnreachableEndpointGivesTheConnectionText) {
  testing::ScopedEnv endpoint{"PENNORK_ENDPOINT",
                              "http://127.0.0.1:" + std::to_string(testing::closed_local_port())};
  auto response = post_chat_completion(net::HttpClient(), "sk", json::object());
  ASSERT_FALSE(response);
  // Just the fixed prefix is compared, because the rest is the HTTP client's own wording.
  EXPECT_TRUE(response.error().starts_with("Could not connect to Scaleway: ")) << response.error();
}

TEST(ErrorTexts, ClientErrorsAreWordedByKind) {
  using K = net::HttpErrorKind;
  // A timeout drops the client's detail text, whereas the connect and other kinds append theirs.
  EXPECT_EQ(connection_error_text({K::timeout, "Timeout was reached"}),
            "Scaleway stopped responding (timed out). Please try again.");
  EXPECT_EQ(connection_error_text({K::connect, "Connection refused"}),
            "Could not connect to Scaleway: Connection refused");
  EXPECT_EQ(connection_error_text({K::other, "URL rejected"}),
            "The connection to Scaleway failed: URL rejected");
  // Once a reply has begun, the texts say "mid-reply", and the detail of a non-timeout error moves
  // into parentheses at the end.
  EXPECT_EQ(mid_reply_error_text({K::timeout, "Timeout was reached"}),
            "Scaleway stopped responding mid-reply (timed out). Please try again.");
  EXPECT_EQ(mid_reply_error_text({K::other, "transfer closed"}),
            "The connection to Scaleway dropped mid-reply \xE2\x80\x94 please try again. "
            "(transfer closed)");
  EXPECT_EQ(rejected_key_text(401), "Scaleway rejected the API key (401 Unauthorized).");
}

TEST(ErrorTexts, ContextTooLongIsRecognisedFromTheBody) {
  const std::string too_long =
      "This conversation has grown too long for the model to handle. Start a new chat "
      "(\xEF\xBC\x8B New chat) to keep going \xE2\x80\x94 your history is saved.";
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
  };
  // Status and body decide together: "Input tokens exceed the limit" is the long-chat text at 400
  // but a plain error at 422. Letter case is ignored, as "Over the Context Window" shows. The near
  // misses guard the word pairs: "tokens are fine" names no limit and "limit exceeded" names no
  // tokens, so both keep the generic form with status, reason and body.
  const std::vector<Case> cases = {
      {400, "Input tokens exceed the limit", too_long},
      {422, "Input tokens exceed the limit",
       "Scaleway returned 422 Unprocessable Entity: Input tokens exceed the limit"},
      {413, "Over the Context Window", too_long},
      {500, "{\"error\":\"context_length_exceeded\"}", too_long},
      {400, "This model's MAXIMUM CONTEXT is 128k", too_long},
      {400, "please Reduce The Length of the messages", too_long},
      {400, "token count over the maximum", too_long},
      {400, "tokens are fine", "Scaleway returned 400 Bad Request: tokens are fine"},
      {400, "limit exceeded", "Scaleway returned 400 Bad Request: limit exceeded"},
      {500, "", "Scaleway returned 500 Internal Server Error: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_error_text(c.status, c.body), c.text) << c.body;
  }
}

} // namespace
} // namespace quenbrix::glm
