/*
 * Checks the search trial, which runs a query with the saved provider and answers the title of the
 * first result, or an error. A scripted local HTTP server plays the provider. SearXNG takes its
 * address from the settings, so the real command can be used with it, while Linkup and Staan have
 * fixed addresses and need a direct call to test_search with the addresses replaced. The last test
 * covers the helper that picks the title line out of a result text.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "secrets/secrets.h"
#include "settings/app_settings.h"
#include "support/command_harness.h"
#include "support/fake_http_server.h"
#include "support/memory_secrets.h"
#include "support/test_app.h"
#include "tools/search_test.h"
#include "usage/ledger.h"
#include "json/json_writer.h"

namespace quenbrix::tools {
namespace {

using std::chrono::milliseconds;
using testing::FakeHttpServer;
using testing::ScriptedResponse;

ScriptedResponse json_answer(const std::string& body) {
  ScriptedResponse response = ScriptedResponse::text(200, body);
  response.content_type = "application/json";
  return response;
}

class SearchTestCommand : public ::testing::Test {
protected:
  // Saves a whole new settings record, so a second call also clears the address of the first. It
  // returns void because ASSERT_TRUE can only be used in such functions.
  void choose(const std::string& provider, const std::string& url = "") {
    AppSettings settings;
    settings.search_provider = provider;
    settings.url = url;
    ASSERT_TRUE(save_settings(*harness.app, settings));
  }
  // The page's call, with the program's own addresses.
  std::string run() {
    const testing::Answer answer = harness.call("test_search");
    return answer.resolved ? answer.compact() : "error: " + answer.failure();
  }
  // The same search with the fixed services on the local server.
  std::string run_local() {
    net::HttpClientOptions options;
    options.read_timeout = milliseconds(5000);
    // Both fixed addresses lead to the same server. The requests stay apart through their paths,
    // /v2/search/web for Staan and /v1/search for Linkup.
    Result<std::string> top =
        test_search(*harness.app, {server.url(), server.url(), "en-us"}, options);
    return top ? *top : "error: " + top.error();
  }

  // The memory store stands first so that it outlives the harness, which is destroyed before it.
  testing::MemorySecrets secrets;
  testing::CommandHarness harness;
  FakeHttpServer server;
};

TEST_F(SearchTestCommand, AnswersTheFirstResultsTitleFromTheSavedSearxngServer) {
  server.on("GET", "/search",
            json_answer(R"({"results":[{"title":"  European Union - Wikipedia ","url":"https://)"
                        R"(en.wikipedia.org/wiki/European_Union","content":"The EU is..."},)"
                        R"({"title":"EU","url":"https://europa.eu","content":""}]})"));
  // The saved address ends in a slash, yet the request target must begin with a single one.
  choose("searxng", server.url("/"));
  // The quotes belong to the answer, as the command's result is JSON text. run_local returns the
  // bare string, so its expectations have none.
  EXPECT_EQ(run(), "\"European Union - Wikipedia\"");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/search?q=European+Union&format=json");
}

// The title line that the search builds for Staan carries the publication date in brackets, and
// the trial shows that line unchanged.
TEST_F(SearchTestCommand, AStaanTitleKeepsItsDate) {
  ASSERT_TRUE(store_search_keys("", "sk-staan", ""));
  choose("staan");
  server.on("GET", "/v2/search/web",
            json_answer(R"({"web":{"results":[{"title":"EU","url":"u","snippet":"s",)"
                        R"("published_date":"2025-01-02"}]}})"));
  EXPECT_EQ(run_local(), "EU (2025-01-02)");
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer sk-staan");
}

// Only the first result counts. When its title is blank the trial fails, even though a second
// result has a title. JSON without the expected members is treated like an empty list.
TEST_F(SearchTestCommand, NothingFoundOrAnEmptyFirstTitleIsNoResult) {
  choose("searxng", server.url());
  for (const std::string& answer :
       {std::string(R"({"results":[]})"), std::string(R"({"unexpected":true})"),
        std::string(R"({"results":[{"title":" ","url":"a"},{"title":"Second","url":"b"}]})")}) {
    server.on("GET", "/search", json_answer(answer));
    EXPECT_EQ(run(), "error: The provider responded but returned no results.") << answer;
  }
}

// The chosen provider is the only one considered. A stored Staan key does not help Linkup, and
// SearXNG without an address counts as not configured. The request count shows that the check
// comes before any network traffic.
TEST_F(SearchTestCommand, AProviderWithoutItsKeyIsNotConfiguredAndNothingIsSent) {
  ASSERT_TRUE(store_search_keys("", "sk-staan", ""));
  choose("linkup");
  EXPECT_EQ(run_local(), "error: No search provider is configured yet.");
  choose("searxng");
  EXPECT_EQ(run_local(), "error: No search provider is configured yet.");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SearchTestCommand, ARejectedKeyGivesTheProvidersStatusAndAnswer) {
  ASSERT_TRUE(store_search_keys("sk-linkup", "", ""));
  choose("linkup");
  server.on("POST", "/v1/search", ScriptedResponse::text(401, R"({"error":"invalid api key"})"));
  EXPECT_EQ(run_local(),
            "error: Linkup returned 401 Unauthorized: {\"error\":\"invalid api key\"}");
}

TEST_F(SearchTestCommand, ASettingsFileThatDoesNotReadFailsWithTheReadersText) {
  testing::write_file(harness.app->data_dir() / "settings.json", "{\"url\": 5}");
  // The expected text is taken from load_settings itself, so the test holds that the command
  // passes the error on unchanged, whatever its wording.
  const Result<AppSettings> loaded = load_settings(*harness.app);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(run(), "error: " + loaded.error());
}

TEST_F(SearchTestCommand, TestingLeavesTheUsageUnchanged) {
  server.on("GET", "/search", json_answer(R"({"results":[{"title":"EU","url":"u"}]})"));
  choose("searxng", server.url());
  // The month's usage is compared as JSON text before and after, so a change in any encoded
  // counter would show.
  const std::string before = json::write_compact(json::encode(get_usage_summary().this_month));
  EXPECT_EQ(run(), "\"EU\"");
  EXPECT_EQ(run(), "\"EU\"");
  EXPECT_EQ(json::write_compact(json::encode(get_usage_summary().this_month)), before);
}

// Lines that do not start with a bracket are skipped, and the first one that does decides. Only
// [1] is taken off: [2] Not first stays whole. Adjoining marks go together but a space ends the
// run, so [1][1] [1] Twice leaves [1] Twice. A line that is empty after this gives empty text; the
// next result is not tried.
TEST(TopResultLine, IsTheFirstBracketedLineWithoutItsNumber) {
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"[1] Title\nurl\ntext\n\n[2] Other\n", "Title"},
      {"[1] Title\r\nurl\r\n", "Title"},
      {"preamble\n[1][1] [1] Twice\n", "[1] Twice"},
      {"[2] Not first\n", "[2] Not first"},
      {"[1]", ""},
      {"[1] \n[2] Next\n", ""},
      {"No results found.", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(top_result_line(text), expected) << text;
  }
}

} // namespace
} // namespace quenbrix::tools
