/*
 * Follows a web search from the choice of provider, through the query limit and the HTTP request,
 * to the numbered text handed to the model. Local fake servers play the search providers and the
 * chat model, so the tests can compare the exact targets, headers and bodies that were sent. The
 * last group drives the whole tool and also checks the status lines shown to the user and the
 * usage that is recorded. A query over 400 characters first goes to the chat model to be
 * shortened, and failures there must not stop the search.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <tuple>

#include "chat/chat_services.h"
#include "secrets/secrets.h"
#include "settings/app_settings.h"
#include "support/fake_chat_server.h"
#include "support/fake_http_server.h"
#include "support/memory_secrets.h"
#include "support/test_app.h"
#include "support/tool_fixtures.h"
#include "tools/search_providers.h"
#include "tools/staan_market.h"
#include "tools/web_search.h"
#include "json/json_writer.h"

namespace quenbrix::tools {
namespace {

using std::chrono::milliseconds;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using Op = MemoryCredentialStore::Op;

const std::string kNoResults(kNoResultsText);
const std::string kSearxngNoResults(kSearxngNoResultsText);

json::Json parse(const std::string& text) {
  return json::Json::parse(text);
}

ScriptedResponse json_answer(const std::string& body) {
  ScriptedResponse response = ScriptedResponse::text(200, body);
  response.content_type = "application/json";
  return response;
}

// The read timeout is a parameter so that a test with a silent server can wait for a fraction of a
// second instead of five.
net::HttpClient quick_client(milliseconds read_timeout = milliseconds(5000)) {
  net::HttpClientOptions options;
  options.connect_timeout = milliseconds(2000);
  options.read_timeout = read_timeout;
  return net::HttpClient::create(std::move(options)).value();
}

// Flattens the choice into one line, so a single comparison covers the kind of provider and its
// key or address, and a mismatch is readable. The final std::get relies on the two checks before
// it: a further kind of provider would make it throw.
std::string describe(const std::optional<SearchProvider>& provider) {
  if (!provider) {
    return "none";
  }
  if (const auto* staan = std::get_if<Staan>(&*provider)) {
    return "staan " + staan->key;
  }
  if (const auto* linkup = std::get_if<Linkup>(&*provider)) {
    return "linkup " + linkup->key;
  }
  const auto& searxng = std::get<SearXNG>(*provider);
  return "searxng " + searxng.address + " token=" + searxng.token;
}

// ---- choosing the provider ----

TEST(ResolveSearchProvider, FollowsTheChoiceTheAddressAndTheStoredKeys) {
  struct Case {
    std::string provider;
    std::string url;
    Secrets secrets;
    std::string expected;
  };
  // The padding around the stored values shows that they are trimmed before use.
  Secrets all;
  all.staan_key = " sk-staan ";
  all.linkup_key = "\tsk-linkup\n";
  all.searxng_token = " tok ";
  // With no choice made, an address wins over the keys, and without an address the Staan key is
  // taken although a Linkup key exists too. A named choice is not replaced by another provider
  // when its key is blank or absent. Names are trimmed but case matters, so " staan " works and
  // "Linkup" gives none. SearXNG needs an address but no token, and a trailing slash is still
  // there at this stage.
  const std::vector<Case> cases = {
      {"", " http://127.0.0.1:8888/ ", all, "searxng http://127.0.0.1:8888/ token=tok"},
      {"", "", all, "staan sk-staan"},
      {"", "  ", Secrets{}, "none"},
      {" staan ", "http://s", all, "staan sk-staan"},
      {"linkup", "", all, "linkup sk-linkup"},
      {"Linkup", "", all, "none"},
      {"linkup", "", Secrets{.staan_key = "k"}, "none"},
      {"staan", "", Secrets{.staan_key = "  ", .linkup_key = "k"}, "none"},
      {"searxng", " ", all, "none"},
      {"searxng", "http://s", Secrets{}, "searxng http://s token="},
      {"bing", "http://s", all, "none"},
  };
  for (const Case& c : cases) {
    // A new store for each row keeps the keys of one row out of the next. It has to exist before
    // save_secrets, because neither that call nor resolve_search_provider is handed a store.
    testing::MemorySecrets store;
    ASSERT_TRUE(save_secrets(c.secrets));
    AppSettings settings;
    settings.search_provider = c.provider;
    settings.url = c.url;
    EXPECT_EQ(describe(resolve_search_provider(settings)), c.expected)
        << "provider \"" << c.provider << "\" url \"" << c.url << "\"";
  }
}

TEST(ResolveSearchProvider, AnUnreadableKeyStoreCountsAsHoldingNoKey) {
  testing::MemorySecrets store;
  // The failed read has a different effect on the two providers below: Staan cannot work without
  // its key, while SearXNG goes on with an empty token.
  store->fail(Op::read, CredentialError{CredentialErrorKind::no_storage, "keyring locked"});
  AppSettings settings;
  settings.search_provider = "staan";
  EXPECT_EQ(describe(resolve_search_provider(settings)), "none");
  settings.search_provider = "searxng";
  settings.url = "http://s";
  EXPECT_EQ(describe(resolve_search_provider(settings)), "searxng http://s token=");
}

TEST(ResolveSearchProvider, ChatTurnsResolveThroughTheSameRule) {
  testing::MemorySecrets store;
  AppSettings settings;
  settings.url = "http://127.0.0.1:1";
  // Checks that the default chat services give the same result as a direct call, here for an
  // address with no stored token.
  EXPECT_EQ(describe(chat::default_chat_services().resolve_search_provider(settings)),
            "searxng http://127.0.0.1:1 token=");
}

// ---- small rules ----

TEST(CapSearchQuery, UsesAUsableRewriteElseTheFirst400CharactersOfTheQuery) {
  const std::string long_query = std::string(398, 'q') + "\u00E9\u00E9\u00E9";
  const std::string first_400 = std::string(398, 'q') + "\u00E9\u00E9";
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"  short rewrite \n", "short rewrite"},
      {std::string(400, 'r'), std::string(400, 'r')},
      {std::string(399, 'r') + "\u00E9", std::string(399, 'r') + "\u00E9"},
      {std::string(401, 'r'), first_400},
      {"", first_400},
      {" \u3000 ", first_400},
  };
  for (const auto& [rewrite, expected] : cases) {
    EXPECT_EQ(cap_search_query(long_query, rewrite), expected) << rewrite.size();
  }
}

TEST(StaanMarket, FrenchAndGermanHaveTheirMarketsEverythingElseIsUs) {
  // The language part decides, in upper or lower case, and the region is ignored: "FR-ca" and "fr"
  // both give fr-fr. A lone "f" is no match, and a missing language is treated like an unlisted
  // one.
  const std::vector<std::tuple<std::optional<std::string>, std::string>> cases = {
      {"fr-FR", "fr-fr"}, {"FR-ca", "fr-fr"},      {"fr", "fr-fr"},    {"de-AT", "de-de"},
      {"DE", "de-de"},    {"f", "en-us"},          {"en-GB", "en-us"}, {"nl-BE", "en-us"},
      {"", "en-us"},      {std::nullopt, "en-us"},
  };
  for (const auto& [language, market] : cases) {
    EXPECT_EQ(staan_market_for(language), market) << language.value_or("<none>");
  }
}

TEST(StaanMarket, TheFirstLanguageOfTheSystemListDecides) {
  // LANGUAGE is read ahead of LC_ALL, and the first entry of its list counts. The region survives
  // in the language, de-CH, but the market is still de-de.
  testing::ScopedEnv language("LANGUAGE", "de_CH:fr_FR");
  testing::ScopedEnv all("LC_ALL", "fr_FR.UTF-8");
  EXPECT_EQ(preferred_ui_language(), "de-CH");
  EXPECT_EQ(staan_market(), "de-de");
  // The list has to go before LC_ALL can have an effect. Its encoding and modifier are then
  // dropped, leaving fr-BE, and the C locale names no language at all, which leads to the en-us
  // market.
  testing::ScopedEnv no_list("LANGUAGE", std::nullopt);
  testing::ScopedEnv locale("LC_ALL", "fr_BE.UTF-8@euro");
  EXPECT_EQ(preferred_ui_language(), "fr-BE");
  testing::ScopedEnv c_locale("LC_ALL", "C.UTF-8");
  EXPECT_EQ(preferred_ui_language(), std::nullopt);
  EXPECT_EQ(staan_market(), "en-us");
}

TEST(FormEncode, EncodesAsHtmlFormsDo) {
  EXPECT_EQ(form_encode("a b+c&d=e/f?g"), "a+b%2Bc%26d%3De%2Ff%3Fg");
  // Form encoding differs from general URI encoding here: the tilde is escaped while the asterisk
  // stays as it is, and a space becomes a plus sign.
  EXPECT_EQ(form_encode("*-._~"), "*-._%7E");
  EXPECT_EQ(form_encode("caf\u00E9"), "caf%C3%A9");
}

// ---- the requests ----

class ProviderRequests : public ::testing::Test {
protected:
  // Staan is reached at the root of the server and Linkup below a path prefix, which shows that
  // the API path is appended to the base. SearXNG takes its address from the provider value
  // instead.
  SearchEndpoints endpoints() const { return {server.url(), server.url("/linkup"), "fr-fr"}; }
  Result<std::string> search(const SearchProvider& provider, std::string_view query,
                             milliseconds read_timeout = milliseconds(5000)) {
    return provider_search(quick_client(read_timeout), provider, query, endpoints());
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The empty
  // request it falls back to avoids calling front() on an empty list, and the caller's comparisons
  // then fail normally.
  RecordedRequest only_request() const {
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  FakeHttpServer server;
};

TEST_F(ProviderRequests, StaanIsAskedWithItsParametersInOrderAndTheQueryCutTo400Characters) {
  server.on("GET", "/v2/search/web", json_answer(R"({"web":{"results":[]}})"));
  const std::string query = "EU & \u00E9" + std::string(400, 'x');
  ASSERT_TRUE(search(Staan{"sk-staan"}, query));
  const RecordedRequest request = only_request();
  EXPECT_EQ(request.target, "/v2/search/web?q=EU+%26+%C3%A9" + std::string(394, 'x') +
                                "&market=fr-fr&extra_snippets=true&max_snippets=5&min_score=0.2");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-staan");
  EXPECT_EQ(request.body, "");
}

TEST_F(ProviderRequests, LinkupGetsAJsonBodyWithTheQueryAsGiven) {
  server.on("POST", "/linkup/v1/search", json_answer(R"({"results":[]})"));
  // The query has 14 + 450 = 464 characters and is sent whole, as the limit of 400 applied to
  // Staan is not applied here. The body is compared as text, so the order of its fields is fixed
  // too.
  const std::string query = "caf\u00E9 \"prices\" " + std::string(450, 'y');
  ASSERT_TRUE(search(Linkup{"sk-linkup"}, query));
  const RecordedRequest request = only_request();
  EXPECT_EQ(request.target, "/linkup/v1/search");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-linkup");
  EXPECT_EQ(request.body, "{\"q\":\"caf\u00E9 \\\"prices\\\" " + std::string(450, 'y') +
                              "\",\"depth\":\"standard\",\"outputType\":\"searchResults\","
                              "\"maxResults\":6}");
}

TEST_F(ProviderRequests, SearxngIsAskedAtTheAddressWithoutTrailingSlashes) {
  server.on("GET", "/searx/search", json_answer(R"({"results":[]})"));
  // Both trailing slashes are removed before /search is appended. An empty token means no
  // Authorization header at all, not a header with an empty value.
  ASSERT_TRUE(search(SearXNG{server.url("/searx//"), ""}, "a b"));
  ASSERT_TRUE(search(SearXNG{server.url("/searx"), "tok"}, "a b"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/searx/search?q=a+b&format=json");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[1].target, "/searx/search?q=a+b&format=json");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
}

TEST_F(ProviderRequests, ASearxngAddressThatIsNoAbsoluteWebAddressSendsNothing) {
  const std::string host_port = "127.0.0.1:" + std::to_string(server.port());
  // The addresses lack a scheme, a host or both, use a scheme other than http, or carry a query or
  // fragment, which would get in the way of the /search path appended at the end.
  for (const std::string& address : std::vector<std::string>{
           host_port, "/searx", "ftp://" + host_port, "file:///etc", server.url("/?lang=en"),
           server.url("/#top"), std::string("http://")}) {
    Result<std::string> found = search(SearXNG{address, "tok"}, "a");
    ASSERT_FALSE(found) << address;
    EXPECT_TRUE(found.error().starts_with("invalid SearXNG address: ")) << found.error();
    // The message quotes what was wrong but must not repeat the token, since errors end up in
    // front of the user and the model.
    EXPECT_EQ(found.error().find("tok"), std::string::npos);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// ---- what comes back ----

TEST_F(ProviderRequests, StatusFailuresNameTheProviderTheStatusAndForTheKeyedOnesTheBody) {
  // Status 599 has no standard reason phrase, so a placeholder takes its place. The SearXNG answer
  // has a body as well, "slow down", but it is left out of that message.
  server.on("GET", "/v2/search/web", ScriptedResponse::text(401, "{\"error\":\"bad key\"}"));
  server.on("POST", "/linkup/v1/search", ScriptedResponse::text(599, "busy"));
  server.on("GET", "/search", ScriptedResponse::text(429, "slow down"));
  EXPECT_EQ(search(Staan{"k1"}, "q").error(),
            "Staan returned 401 Unauthorized: {\"error\":\"bad key\"}");
  EXPECT_EQ(search(Linkup{"k2"}, "q").error(), "Linkup returned 599 <unknown status code>: busy");
  EXPECT_EQ(search(SearXNG{server.url(), ""}, "q").error(),
            "SearXNG returned 429 Too Many Requests");
}

TEST_F(ProviderRequests, AKeyEchoedInAnErrorBodyIsNotPassedOn) {
  // The key stands in the body twice, so replacing just the first occurrence would fail this test.
  server.on("GET", "/v2/search/web",
            ScriptedResponse::text(403, "key sk-secret-1 is revoked (sk-secret-1)"));
  EXPECT_EQ(search(Staan{"sk-secret-1"}, "q").error(),
            "Staan returned 403 Forbidden: key [redacted] is revoked ([redacted])");
}

TEST_F(ProviderRequests, ASuccessThatIsNotJsonIsADecodingFailure) {
  ScriptedResponse html = ScriptedResponse::text(200, "<html><body>Login</body></html>");
  html.content_type = "text/html";
  server.on("GET", "/search", html);
  Result<std::string> found = search(SearXNG{server.url(), ""}, "q");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with("error decoding response body: ")) << found.error();
  // The position comes from the JSON parser, which already stops at the opening "<" of the page.
  // The success status and the content type do not change the outcome.
  EXPECT_NE(found.error().find("line 1 column 1"), std::string::npos) << found.error();
}

TEST_F(ProviderRequests, NoConnectionOrNoAnswerGivesTheClientsError) {
  // Nothing listens on this port, so connecting fails at once and no timeout is involved.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_local_port());
  Result<std::string> refused = search(SearXNG{closed, "tok"}, "q");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(refused.error().find("tok"), std::string::npos);

  server.on("GET", "/search", ScriptedResponse::never_answer());
  // The server accepts the request and stays silent, so the read timeout ends the call. 200 ms
  // keeps the test short.
  Result<std::string> silent = search(SearXNG{server.url(), ""}, "q", milliseconds(200));
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().find("timed out"), std::string::npos) << silent.error();
}

TEST_F(ProviderRequests, AnAnswerCutOffMidBodyFails) {
  ScriptedResponse cut = json_answer(R"({"results":[{"title":"a"}]})");
  // The connection closes after five bytes, so a 200 status alone must not turn the fragment into
  // a result.
  cut.close_after_bytes = 5;
  server.on("GET", "/search", cut);
  EXPECT_FALSE(search(SearXNG{server.url(), ""}, "q"));
}

TEST(SearchResultText, TurnsEachProvidersAnswerIntoNumberedBlocks) {
  const SearchProvider staan = Staan{"k"};
  const SearchProvider linkup = Linkup{"k"};
  const SearchProvider searxng = SearXNG{"http://s", ""};
  // The cut to 2000 characters comes before the trim. The two leading spaces use up part of it,
  // which leaves 2000 - 2 = 1998 c's in the expected text.
  const std::string long_content = "  " + std::string(2100, 'c');
  std::string seven_searxng = R"({"results":[)";
  std::string seven_blocks;
  for (int i = 1; i <= 7; ++i) {
    seven_searxng += (i > 1 ? "," : "") + std::string(R"({"title":"t)") + std::to_string(i) +
                     R"(","url":"u","content":"c"})";
    // Seven results go in but six blocks are expected, as six is the most that is shown.
    if (i <= 6) {
      seven_blocks += "[" + std::to_string(i) + "] t" + std::to_string(i) + "\nu\nc\n\n";
    }
  }
  seven_searxng += "]}";
  std::string linkup_mixed = R"({"results":[)";
  std::string linkup_blocks;
  for (int i = 1; i <= 10; ++i) {
    // Results 1 to 3 are images and 4 to 9 become blocks 1 to 6, so the tenth is dropped. Images
    // are skipped before the limit applies and take no number: limiting first would leave just
    // three blocks.
    const bool image = i <= 3;
    linkup_mixed += (i > 1 ? "," : "") + std::string(R"({"type":")") + (image ? "image" : "text") +
                    R"(","name":"n)" + std::to_string(i) + R"(","url":"u","content":" c "})";
    if (!image && i <= 9) {
      linkup_blocks += "[" + std::to_string(i - 3) + "] n" + std::to_string(i) + "\nu\nc\n\n";
    }
  }
  linkup_mixed += "]}";

  // A block is the number and title, the address, the content and an empty line. Fields that are
  // missing or not strings leave their place empty, so the bare 3 in the Linkup list still becomes
  // block 2, while Staan chunks that are not strings are skipped. SearXNG content is not trimmed,
  // so its own line end adds to the two that close the block. An answer of an unexpected shape
  // reads as no results, not as an error.
  const std::vector<std::tuple<std::string, SearchProvider, std::string, std::string>> cases = {
      {"staan chunks joined by line ends", staan,
       R"({"web":{"results":[{"title":"T","url":"U","snippet":"s",)"
       R"("extra_snippets":[{"chunk":"a"},{"chunk":"b"},{"chunk":7},"x"]}]}})",
       "[1] T\nU\na\nb\n\n"},
      {"staan blank chunks give the snippet", staan,
       R"({"web":{"results":[{"title":"T","url":"U","snippet":" s ",)"
       R"("extra_snippets":[{"chunk":" "},{"chunk":"\n"}]}]}})",
       "[1] T\nU\ns\n\n"},
      {"staan date after the title", staan,
       R"({"web":{"results":[{"title":"T","url":"U","snippet":"s","published_date":"2024-05-01"},)"
       R"({"title":"V","url":"W","snippet":"z","published_date":""}]}})",
       "[1] T (2024-05-01)\nU\ns\n\n[2] V\nW\nz\n\n"},
      {"staan without web", staan, R"({"results":[{"title":"T"}]})", kNoResults},
      {"staan results not an array", staan, R"({"web":{"results":{}}})", kNoResults},
      {"linkup skips other kinds", linkup, linkup_mixed, linkup_blocks},
      {"linkup without type, non-string fields", linkup,
       R"({"results":[{"name":5,"url":null,"content":"body"},3]})", "[1] \n\nbody\n\n[2] \n\n\n\n"},
      {"linkup content cut then trimmed", linkup,
       R"({"results":[{"type":"text","name":"N","url":"U","content":")" + long_content + R"("}]})",
       "[1] N\nU\n" + std::string(1998, 'c') + "\n\n"},
      {"linkup only images", linkup, R"({"results":[{"type":"image","name":"N"}]})", kNoResults},
      {"searxng content kept as sent", searxng,
       R"({"results":[{"title":"T","url":"U","content":"  c \n"}]})", "[1] T\nU\n  c \n\n\n"},
      {"searxng first six of seven", searxng, seven_searxng, seven_blocks},
      {"searxng empty", searxng, R"({"results":[]})", kSearxngNoResults},
      {"searxng answer not an object", searxng, R"([1,2])", kSearxngNoResults},
  };
  for (const auto& [name, provider, answer, expected] : cases) {
    EXPECT_EQ(search_result_text(provider, parse(answer)), expected) << name;
  }
}

// ---- the tool ----

class WebSearchTool : public ::testing::Test {
protected:
  WebSearchTool() {
    // Search and chat get separate servers, so a test can tell from the counts which one was
    // asked. The chat base ends in a slash, yet the request is expected at /v1/chat/completions
    // without a doubled one.
    turn.context.http = quick_client();
    turn.context.scaleway_key = "sk-scaleway";
    turn.context.search_provider = SearXNG{search_server.url(), ""};
    services.endpoints = {search_server.url(), search_server.url(), "en-us"};
    services.chat_base = [this] { return chat_server.url("/v1/"); };
    // The provider name arrives as a view, so it is copied into a string that stays valid after
    // the callback returns. The mutex guards the recorded lists against callbacks on different
    // threads.
    services.record_search_usage = [this](std::string_view provider, std::uint64_t count) {
      std::lock_guard guard(mutex);
      searches.emplace_back(std::string(provider), count);
    };
    services.record_ai_usage = [this](std::string_view model, std::uint64_t input,
                                      std::uint64_t output) {
      std::lock_guard guard(mutex);
      model_calls.emplace_back(std::string(model), input, output);
    };
  }

  std::string run(const std::string& query) {
    return web_search_tool(turn.context, turn.channel, json::Json{{"query", query}}, services);
  }
  // The query the search server was asked for, as sent.
  std::string searched_target() const {
    // Takes the latest request, so a test that runs several searches sees the one just made.
    const auto requests = search_server.requests();
    return requests.empty() ? "<none>" : requests.back().target;
  }
  void rewrite_answer(const ScriptedResponse& response) {
    chat_server.on("POST", "/v1/chat/completions", response);
  }
  static ScriptedResponse rewrite_reply(const std::string& content) {
    // The nested braces make choices an array with one object in it. The counts 120 and 9 are the
    // ones expected back in model_calls.
    json::Json reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}},
                        {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 9}}}};
    return json_answer(reply.dump());
  }

  testing::ToolTurn turn;
  FakeHttpServer search_server;
  FakeHttpServer chat_server;
  WebSearchServices services;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> searches;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> model_calls;
};

TEST_F(WebSearchTool, WithoutAProviderOrAQueryNothingIsAsked) {
  // A blank query and one that is not a string are refused alike, while a provider is still set.
  // The provider is removed afterwards, so the next answer can come from nothing else.
  EXPECT_EQ(web_search_tool(turn.context, turn.channel, parse(R"({"query":" \t "})"), services),
            "No query given.");
  EXPECT_EQ(web_search_tool(turn.context, turn.channel, parse(R"({"query":5})"), services),
            "No query given.");
  turn.context.search_provider.reset();
  EXPECT_EQ(run("weather"), "Web search isn't available.");
  EXPECT_TRUE(turn.channel.statuses().empty());
  EXPECT_EQ(search_server.request_count(), 0u);
  EXPECT_TRUE(searches.empty());
}

TEST_F(WebSearchTool, ASearchSaysWhatItSearchesAndIsCountedOnce) {
  search_server.on("GET", "/search",
                   json_answer(R"({"results":[{"title":"EU","url":"https://eu","content":"c"}]})"));
  // The query is trimmed once, before use: both the status line and the request show it without
  // the surrounding spaces.
  EXPECT_EQ(web_search_tool(turn.context, turn.channel, parse(R"({"query":"  European Union "})"),
                            services),
            "[1] EU\nhttps://eu\nc\n\n");
  EXPECT_EQ(turn.channel.statuses(),
            std::vector<std::string>{"\U0001F50E Searching the web: European Union"});
  EXPECT_EQ(searched_target(), "/search?q=European+Union&format=json");
  EXPECT_EQ(searches, (std::vector<std::pair<std::string, std::uint64_t>>{{"searxng", 1}}));
}

TEST_F(WebSearchTool, ASearchThatFindsNothingIsStillCounted) {
  turn.context.search_provider = Linkup{"sk-l"};
  // The Linkup base is the server root in this fixture, so the path has no /linkup prefix. The
  // provider answered, and that is what counts as a search, not the number of results.
  search_server.on("POST", "/v1/search", json_answer(R"({"results":[]})"));
  EXPECT_EQ(run("zzzz"), kNoResults);
  EXPECT_EQ(searches, (std::vector<std::pair<std::string, std::uint64_t>>{{"linkup", 1}}));
}

TEST_F(WebSearchTool, AFailedSearchIsReportedToTheUserAndTheModelAndNotCounted) {
  search_server.on("GET", "/search", ScriptedResponse::text(429, "later"));
  // The model gets the error along with an instruction on how to go on, while the user sees just
  // the short failure line. No usage is recorded because the request did not succeed.
  EXPECT_EQ(run("q"), "Search error: SearXNG returned 429 Too Many Requests. Briefly tell the user "
                      "the search failed and work with what you have.");
  EXPECT_EQ(turn.channel.statuses(),
            (std::vector<std::string>{"\U0001F50E Searching the web: q",
                                      "\u26A0\uFE0F Search failed: SearXNG returned 429 Too Many "
                                      "Requests"}));
  EXPECT_TRUE(searches.empty());
}

TEST_F(WebSearchTool, AQueryOf400CharactersIsSearchedAsItIs) {
  search_server.on("GET", "/search", json_answer(R"({"results":[]})"));
  // Exactly at the limit: no call to the chat model, and one status line instead of two.
  const std::string query(400, 'a');
  EXPECT_EQ(run(query), kSearxngNoResults);
  EXPECT_EQ(chat_server.request_count(), 0u);
  EXPECT_EQ(searched_target(), "/search?q=" + query + "&format=json");
  EXPECT_EQ(turn.channel.statuses().size(), 1u);
}

TEST_F(WebSearchTool, AQueryOf401CharactersIsShortenedByTheModelFirst) {
  search_server.on("GET", "/search", json_answer(R"({"results":[]})"));
  rewrite_answer(rewrite_reply("<think>too long</think> eu trade policy "));
  // 401 characters, one over the limit, with a two-byte character at the end.
  const std::string query = std::string(400, 'a') + "\u00E9";
  run(query);

  EXPECT_EQ(turn.channel.statuses(),
            (std::vector<std::string>{"\u2702\uFE0F Shortening the search query\u2026",
                                      "\U0001F50E Searching the web: eu trade policy"}));
  EXPECT_EQ(searched_target(), "/search?q=eu+trade+policy&format=json");
  const auto asked = chat_server.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/v1/chat/completions");
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer sk-scaleway");
  // Parsed before the comparison, so the order of the keys in the body does not matter. The user
  // message must hold the full query, not a cut one.
  const json::Json body = parse(asked[0].body);
  EXPECT_EQ(
      body,
      (json::Json{
          {"model", "glm-5.2"},
          {"stream", false},
          {"messages",
           {{{"role", "system"},
             {"content", "Rewrite the user's web search query so it is under 350 characters, "
                         "keeping the essential search intent. Prefer concise, keyword-style "
                         "phrasing. Keep the query's original language. Respond with ONLY the "
                         "rewritten query and no other text."}},
            {{"role", "user"}, {"content", query}}}},
      }));
  // The tokens of the rewrite and the search itself are recorded separately, one entry each.
  EXPECT_EQ(model_calls, (std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{
                             {"glm-5.2", 120, 9}}));
  EXPECT_EQ(searches, (std::vector<std::pair<std::string, std::uint64_t>>{{"searxng", 1}}));
}

TEST_F(WebSearchTool, AnUnusableRewriteSearchesTheFirst400CharactersOfTheQuery) {
  search_server.on("GET", "/search", json_answer(R"({"results":[]})"));
  const std::string query = std::string(420, 'b');
  const std::string expected_target = "/search?q=" + std::string(400, 'b') + "&format=json";
  // The first rewrite is one character over the limit, and the second is empty once its reasoning
  // is removed. The others fail by status, by format or by having no choices.
  const std::vector<std::pair<std::string, ScriptedResponse>> cases = {
      {"too long", rewrite_reply(std::string(401, 'r'))},
      {"empty", rewrite_reply("<think>only reasoning</think>")},
      {"status 500", ScriptedResponse::text(500, "{}")},
      {"not json", ScriptedResponse::text(200, "<html>")},
      {"no choices", json_answer(R"({"usage":{"prompt_tokens":3,"completion_tokens":0}})")},
  };
  for (const auto& [name, answer] : cases) {
    rewrite_answer(answer);
    run(query);
    EXPECT_EQ(searched_target(), expected_target) << name;
  }
  // Only the answers that were JSON with a success status report their tokens.
  EXPECT_EQ(model_calls.size(), 3u);

  rewrite_answer(ScriptedResponse::text(200, "{}"));
  // Points the chat base at a port with no listener, so the rewrite fails before an answer exists.
  // The search must still run with the cut query.
  services.chat_base = [] {
    return "http://127.0.0.1:" + std::to_string(testing::closed_local_port()) + "/v1";
  };
  EXPECT_EQ(run(query), kSearxngNoResults);
  EXPECT_EQ(searched_target(), expected_target);
}

TEST_F(WebSearchTool, RunsThroughTheExecutorWithTheDefaultServices) {
  // SearXNG suits a run with the default services because its address comes from the turn's
  // context, not from the endpoints set in the fixture. The result has no content, which leaves an
  // empty third line in the block.
  search_server.on("GET", "/search", json_answer(R"({"results":[{"title":"A","url":"B"}]})"));
  EXPECT_EQ(turn.call("web_search", parse(R"({"query":"x"})")), "[1] A\nB\n\n\n");
}

} // namespace
} // namespace quenbrix::tools
