/*
 * Checks how a key is tried against the model list: the endpoint taken from PENNORK_ENDPOINT, the
 * URL built from it, and the two commands that send the request. validate_key takes the key from
 * its arguments, while check_connection uses the stored one. The fixture directs the endpoint to a
 * local fake server, and tests redirect it midway through the same ScopedEnv. run() flattens an
 * answer into compact JSON or into "error: " and the failure text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "glm/chat_endpoint.h"
#include "secrets/key_commands.h"
#include "secrets/secrets.h"
#include "support/command_harness.h"
#include "support/fake_http_server.h"
#include "support/memory_secrets.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

using testing::FakeHttpServer;
using testing::MemorySecrets;
using testing::ScriptedResponse;
using Op = MemoryCredentialStore::Op;

// Sets an environment variable for the scope, restoring the earlier state after.
class ScopedEnv {
public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before set() runs, because changing the environment may invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    set(value);
  }
  // An old_ without a value means that the variable was not set before, so it is unset again.
  ~ScopedEnv() { set(old_); }
  // An empty string sets the variable to nothing, and only nullopt removes it; the endpoint tests
  // depend on that difference. old_ stays untouched, so repeated calls still restore the first
  // state.
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  // Only the pointer is kept, so the name has to outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ChatEndpoint, IsTheVariableExactlyAsSetElseTheScalewayBase) {
  ScopedEnv env("PENNORK_ENDPOINT", std::nullopt);
  EXPECT_EQ(glm::chat_endpoint(), "https://api.scaleway.ai/v1");
  // Spaces, slashes and even an empty value pass through unchanged; no default replaces them.
  const std::vector<std::string> exact = {"http://127.0.0.1:9/v1", " http://x/ ", "", "/v1//"};
  for (const std::string& value : exact) {
    env.set(value);
    EXPECT_EQ(glm::chat_endpoint(), value);
  }
  // A value that is not UTF-8 counts as not set.
  env.set(std::string("http://\xFF/v1"));
  EXPECT_EQ(glm::chat_endpoint(), "https://api.scaleway.ai/v1");
}

TEST(KeyCheckUrl, TrailingSlashesAreDroppedBeforeTheModelsPath) {
  // Both slashes of "/v1//" go before "/models" is added. An empty endpoint leaves "/models", a
  // URL without a host.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.scaleway.ai/v1", "https://api.scaleway.ai/v1/models"},
      {"https://api.scaleway.ai/v1/", "https://api.scaleway.ai/v1/models"},
      {"http://127.0.0.1:8/v1//", "http://127.0.0.1:8/v1/models"},
      {"", "/models"},
  };
  for (const auto& [endpoint, url] : cases) {
    EXPECT_EQ(key_check_url(endpoint), url) << endpoint;
  }
}

class KeyCheck : public ::testing::Test {
protected:
  MemorySecrets secrets;
  FakeHttpServer server;
  // Has to stay below server, whose URL it needs while being constructed.
  ScopedEnv endpoint{"PENNORK_ENDPOINT", server.url("/v1")};
  testing::CommandHarness harness;

  // A string answer keeps its JSON quotes, so "ok" is compared as "\"ok\"" while true and null
  // appear bare.
  std::string run(const std::string& name, const std::string& args = "{}") {
    const testing::Answer answer = harness.call(name, json::Json::parse(args));
    return answer.resolved ? json::write_compact(answer.value) : "error: " + answer.failure();
  }
  // Loops call this once per status, so the latest answer has to replace the earlier one. The body
  // is the same for each status, which leaves the status alone to decide the outcome.
  void answer_models(int status) {
    server.on("GET", "/v1/models", ScriptedResponse::text(status, "{\"data\":[]}"));
  }
};

TEST_F(KeyCheck, ValidateKeyIsTrueOnlyForSuccessStatuses) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "true"},  {204, "true"},  {401, "false"}, {403, "false"},
      {404, "false"}, {429, "false"}, {500, "false"}};
  for (const auto& [status, expected] : cases) {
    answer_models(status);
    EXPECT_EQ(run("validate_key", R"({"key":"scw-typed-key"})"), expected) << status;
  }
  const std::vector<testing::RecordedRequest> requests = server.requests();
  // One request per check: a 429 or 500 is not tried again.
  ASSERT_EQ(requests.size(), cases.size());
  for (const testing::RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/models");
    EXPECT_EQ(request.header("Authorization"), "Bearer scw-typed-key");
    EXPECT_TRUE(request.body.empty());
  }
  // Nothing is stored by a check.
  EXPECT_TRUE(secrets->log().empty());
}

TEST_F(KeyCheck, ValidateKeyFailsWithTheClientsTextWhenNoResponseArrives) {
  // Nothing listens on the port, so there is no status to judge. That is an error, unlike a 500,
  // which gives false.
  endpoint.set("http://127.0.0.1:" + std::to_string(testing::closed_local_port()) + "/v1");
  const std::string answer = run("validate_key", R"({"key":"scw-secret-value"})");
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  EXPECT_GT(answer.size(), std::string("error: ").size());
  EXPECT_EQ(answer.find("scw-secret-value"), std::string::npos) << answer;
}

TEST_F(KeyCheck, AKeyThatCannotBeAHeaderValueFailsBeforeAnythingIsSent) {
  answer_models(200);
  // The JSON escape becomes a real line break in the key, which a header value cannot hold. The
  // server would answer 200, so the count of zero shows that the key was refused first.
  const std::string answer = run("validate_key", R"({"key":"scw-line\nbreak"})");
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  EXPECT_EQ(answer.find("scw-line"), std::string::npos) << answer;
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(KeyCheck, CheckConnectionTurnsTheStatusIntoAWord) {
  // The spaces around the stored key must be gone from the header checked below.
  secrets->put("secrets", secrets_json(Secrets{"  scw-stored  ", "", "", "", "", "", ""}));
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "\"ok\""},    {299, "\"ok\""},    {401, "\"auth\""}, {403, "\"auth\""},
      {404, "\"error\""}, {429, "\"error\""}, {500, "\"error\""}};
  for (const auto& [status, expected] : cases) {
    answer_models(status);
    EXPECT_EQ(run("check_connection"), expected) << status;
  }
  for (const testing::RecordedRequest& request : server.requests()) {
    EXPECT_EQ(request.target, "/v1/models");
    EXPECT_EQ(request.header("Authorization"), "Bearer scw-stored");
  }
}

TEST_F(KeyCheck, CheckConnectionIsOfflineWhenNoResponseArrives) {
  secrets->put("secrets", secrets_json(Secrets{"scw", "", "", "", "", "", ""}));
  endpoint.set("http://127.0.0.1:" + std::to_string(testing::closed_local_port()) + "/v1");
  EXPECT_EQ(run("check_connection"), "\"offline\"");
  // The empty endpoint gives "/models", which names no host to connect to.
  endpoint.set("");
  EXPECT_EQ(run("check_connection"), "\"offline\"");
}

TEST_F(KeyCheck, WithoutAKeyNoRequestIsMade) {
  answer_models(200);
  EXPECT_EQ(run("check_connection"), "\"nokey\"");
  // Saving only spaces succeeds, yet the next check still finds no key.
  EXPECT_EQ(run("save_api_key", R"({"key":"   "})"), "null");
  EXPECT_EQ(run("check_connection"), "\"nokey\"");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(KeyCheck, CheckConnectionReportsOnlyTheFailureToReadTheKey) {
  // A store that cannot be read must not pass for one without a key, so the answer is an error and
  // not "nokey".
  secrets->fail(Op::read, {CredentialErrorKind::no_storage, "locked"});
  EXPECT_EQ(run("check_connection"), "error: Couldn't access platform secure storage: locked");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(KeyCheck, AnEndpointWithATrailingSlashReachesTheSameModelList) {
  answer_models(200);
  secrets->put("secrets", secrets_json(Secrets{"scw", "", "", "", "", "", ""}));
  endpoint.set(server.url("/v1/"));
  EXPECT_EQ(run("validate_key", R"({"key":"k"})"), "true");
  EXPECT_EQ(run("check_connection"), "\"ok\"");
  for (const testing::RecordedRequest& request : server.requests()) {
    EXPECT_EQ(request.target, "/v1/models");
  }
}

TEST_F(KeyCheck, TheEndpointIsReadAnewForEveryCheck) {
  FakeHttpServer other;
  other.on("GET", "/v1/models", ScriptedResponse::text(401, ""));
  answer_models(200);
  EXPECT_EQ(run("validate_key", R"({"key":"k"})"), "true");
  // The servers answer 200 and 401, so the change from true to false shows that the variable was
  // read again. One request on each side confirms it.
  endpoint.set(other.url("/v1"));
  EXPECT_EQ(run("validate_key", R"({"key":"k"})"), "false");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(other.request_count(), 1u);
}

} // namespace
} // namespace quenbrix
