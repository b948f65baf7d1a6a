/*
 * Checks the page-fetching tool against local fake servers at two levels: fetch_page_tool, whose
 * answer string and channel statuses are compared word for word, and fetch_page_text, whose Result
 * carries the page text or a bare failure reason. A test scripts responses on the server, fills
 * the name table where a URL uses a host name, fetches, and in many cases counts requests to show
 * what did or did not reach the network. The cases move from URL and address checks through
 * redirects, status codes, content types, charsets and size limits to link rendering. The last one
 * goes through a ToolTurn, which adds the reuse of earlier results.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "support/fake_chat_server.h"
#include "support/fake_http_server.h"
#include "support/tool_fixtures.h"
#include "tools/fetch_page.h"
#include "tools/tool_executor.h"
#include "json/decoder.h"

namespace quenbrix::tools {
namespace {

using quenbrix::testing::FakeHttpServer;
using quenbrix::testing::ScriptedResponse;
using quenbrix::testing::RecordingChannel;
using quenbrix::testing::ToolTurn;

// fetch_page_tool appends this to the failure reason, hence the leading full stop; fetch_page_text
// returns the reason alone. The comparisons are exact, so a change of wording in the tool has to
// be repeated here.
const std::string kAdvice =
    ". Interactive pages (official statistics-bank tables, marketplace search results) usually "
    "can't be read this way. First check whether the organization publishes a machine-readable "
    "endpoint \u2014 official JSON/CSV APIs (api.worldbank.org, Eurostat, an agency's CSV "
    "export) CAN be fetched directly. Otherwise search for a static page that already lists "
    "the figures (a Wikipedia table or an aggregator like macrotrends).";

// The program's policy, except that the fake servers' loopback address is allowed.
bool blocks_all_but_test_loopback(const IpAddress& address) {
  // The exemption is this one address, not the loopback range: ::1 still goes on to
  // is_non_public_ip, which is why the [::1] case below is refused even under this policy.
  return !(address == *parse_ip_address("127.0.0.1")) && is_non_public_ip(address);
}

// Names resolve from a table; every look-up is counted.
struct FakeNames {
  // Each text must be a literal IP address, because the resolver dereferences the parse result
  // unchecked. A host with an empty list resolves successfully to no addresses, while a host that
  // is absent fails; the tests cover both.
  std::map<std::string, std::vector<std::string>> table;
  // Shared, so that the copy held by the resolver and the one the test reads count together.
  std::shared_ptr<int> lookups = std::make_shared<int>(0);

  FetchServices services() const {
    FetchServices services;
    services.is_blocked_address = &blocks_all_but_test_loopback;
    // The table is copied when services() runs, so names must be entered before that call; later
    // entries are not seen by services already handed out.
    services.resolve = [table = table, lookups = lookups](
                           const std::string& host,
                           std::uint16_t port) -> Result<std::vector<SocketAddress>> {
      // Counted before the table is searched, so a look-up that fails is counted as well.
      ++*lookups;
      const auto found = table.find(host);
      if (found == table.end()) {
        return fail("no such host");
      }
      std::vector<SocketAddress> addresses;
      for (const auto& text : found->second) {
        addresses.push_back({*parse_ip_address(text), port});
      }
      return addresses;
    };
    return services;
  }
};

// GoogleTest builds a new fixture for each test, so routes, names and request counts start afresh
// every time.
class FetchPageTest : public ::testing::Test {
protected:
  FakeHttpServer server;
  FakeNames names;
  RecordingChannel channel;

  // For tests that address the server by its own URL, which needs no entry in the name table.
  Result<std::string> fetch(const std::string& path) {
    return fetch_page_text(server.url(path), names.services());
  }
  static ScriptedResponse typed(std::string content_type, std::string body) {
    ScriptedResponse response = ScriptedResponse::text(200, std::move(body));
    response.content_type = std::move(content_type);
    return response;
  }
};

TEST_F(FetchPageTest, AnEmptyUrlAnswersWithoutAStatusLine) {
  EXPECT_EQ(fetch_page_tool(channel, json::Json::parse(R"({"url":"  "})")), "No URL given.");
  // A url that is not a string is treated like a blank one. Neither answer carries the advice,
  // since no fetch was attempted.
  EXPECT_EQ(fetch_page_tool(channel, json::Json::parse(R"({"url":7})")), "No URL given.");
  EXPECT_TRUE(channel.statuses().empty());
}

TEST_F(FetchPageTest, ABareHostIsAnInvalidUrlShownAsTyped) {
  EXPECT_EQ(fetch_page_tool(channel, json::Json::parse(R"({"url":"example.com"})")),
            "Could not fetch the page: invalid URL" + kAdvice);
  // Without a scheme there is no host to extract, so the statuses repeat the input. The failure
  // status gives the reason without the advice that the answer carries.
  EXPECT_EQ(channel.statuses(),
            (std::vector<std::string>{"\U0001F4C4 Reading example.com\u2026",
                                      "\u26A0\uFE0F Couldn't read example.com: invalid URL"}));
}

TEST_F(FetchPageTest, APageComesBackAsTextWithOnlyTheReadingStatus) {
  server.on("GET", "/page", typed("text/html", "<h1>Title</h1><p>Some   words.</p>"));
  const std::string url = "http://pages.test:" + std::to_string(server.port()) + "/page";
  names.table["pages.test"] = {"127.0.0.1"};
  EXPECT_EQ(fetch_page_tool(channel, json::Json{{"url", url}}, names.services()),
            "# Title\n\nSome words.");
  // The status names the host without its port.
  EXPECT_EQ(channel.statuses(), (std::vector<std::string>{"\U0001F4C4 Reading pages.test\u2026"}));
}

TEST_F(FetchPageTest, TheVettedAddressIsConnectedToWithoutASecondLookUp) {
  server.on("GET", "/", typed("text/plain", "pinned"));
  // The name exists only in the fake table: the system resolver cannot find it, so the
  // request reaching the server shows that the client used the vetted address.
  names.table["only-here.test"] = {"127.0.0.1"};
  const std::string host = "only-here.test:" + std::to_string(server.port());
  EXPECT_EQ(fetch_page_text("http://" + host + "/", names.services()).value(), "pinned");
  // A second look-up could return a different address from the one that was checked, so the count
  // must stay at one.
  EXPECT_EQ(*names.lookups, 1);
  ASSERT_EQ(server.request_count(), 1U);
  // Connecting to a vetted address must not change the Host header: it still carries the name and
  // port from the URL, which servers hosting several sites rely on.
  EXPECT_EQ(server.requests()[0].header("Host"), host);
  EXPECT_EQ(server.requests()[0].header("Accept"), "text/html,text/plain,*/*");
}

TEST_F(FetchPageTest, NamesAndLiteralAddressesAlikeNeverGoThroughAnEnvironmentProxy) {
  server.on("GET", "/page", typed("text/plain", "direct"));
  FakeHttpServer proxy;
  // Both servers answer the same path with different bodies, so the text itself tells which route
  // the request took.
  proxy.on("GET", "/page", typed("text/plain", "through the proxy"));
  const std::string proxy_url = proxy.url("");
  const testing::ScopedEnv http_proxy("http_proxy", proxy_url);
  const testing::ScopedEnv all_proxy("ALL_PROXY", proxy_url);
  // An exemption inherited from the machine's environment could keep these hosts off the proxy and
  // let the test pass without proving anything, so both spellings are cleared.
  const testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  const testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  names.table["pages.test"] = {"127.0.0.1"};
  const std::string port = std::to_string(server.port());
  for (const std::string& url :
       {"http://pages.test:" + port + "/page", "http://127.0.0.1:" + port + "/page"}) {
    const Result<std::string> text = fetch_page_text(url, names.services());
    // A failed fetch is turned into text, so the mismatch shows its error instead of dereferencing
    // a Result that has no value.
    EXPECT_EQ(text ? *text : "error: " + text.error(), "direct") << url;
  }
  EXPECT_EQ(proxy.request_count(), 0U);
  EXPECT_EQ(server.request_count(), 2U);
}

TEST_F(FetchPageTest, NamesAndLiteralsThatReachNonPublicAddressesAreRefused) {
  names.table["intranet.test"] = {"10.0.0.5"};
  // One private address among public ones refuses the whole name; the list is not filtered down to
  // its public entries.
  names.table["mixed.test"] = {"8.8.8.8", "192.168.1.10"};
  names.table["v6local.test"] = {"fd00::7"};
  names.table["nowhere.test"] = {};
  const std::string port = ":" + std::to_string(server.port());
  const struct {
    std::string url;
    std::string failure;
  } cases[] = {
      {"http://intranet.test/", "local and private addresses can't be fetched"},
      {"http://mixed.test/", "local and private addresses can't be fetched"},
      {"http://v6local.test/", "local and private addresses can't be fetched"},
      {"http://nowhere.test/", "could not resolve the host"},
      {"http://missing.test/", "could not resolve the host"},
      {"http://LOCALHOST" + port + "/", "local and private addresses can't be fetched"},
      {"http://printer.local/", "local and private addresses can't be fetched"},
      {"http://[::1]" + port + "/", "local and private addresses can't be fetched"},
      {"http://[::ffff:10.0.0.1]/", "local and private addresses can't be fetched"},
      {"http://169.254.169.254/latest/meta-data/", "local and private addresses can't be fetched"},
      {"ftp://files.example.com/", "only http(s) URLs can be fetched"},
      {"mailto:a@example.com", "only http(s) URLs can be fetched"},
  };
  // LOCALHOST and printer.local are not in the table, yet they fail as local rather than as
  // unresolved, so these names are refused by their spelling, whatever the letter case, and not by
  // a look-up result.
  for (const auto& c : cases) {
    EXPECT_EQ(fetch_page_text(c.url, names.services()).error(), c.failure) << c.url;
  }
  EXPECT_EQ(server.request_count(), 0U);
}

TEST_F(FetchPageTest, TheProgramsPolicyRefusesLoopbackInEveryNotation) {
  server.on("GET", "/", typed("text/plain", "secret"));
  const std::string port = std::to_string(server.port());
  for (const std::string host : {"127.0.0.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1", "127.1",
                                 "[::ffff:127.0.0.1]", "[::1]"}) {
    EXPECT_EQ(fetch_page_text("http://" + host + ":" + port + "/", FetchServices{}).error(),
              "local and private addresses can't be fetched")
        << host;
  }
  EXPECT_EQ(server.request_count(), 0U);
}

TEST_F(FetchPageTest, AChainOfFiveRedirectsIsFollowedAndSixAreTooMany) {
  for (int i = 1; i <= 6; ++i) {
    // Relative, absolute-path and absolute targets all resolve against the current URL.
    const std::string next = "/r" + std::to_string(i + 1);
    // /r1 and /r4 send a relative target, /r2 and /r5 an absolute path, and /r3 a full URL.
    const std::string location = i % 3 == 0   ? server.url(next)
                                 : i % 3 == 1 ? "r" + std::to_string(i + 1)
                                              : next;
    server.on("GET", "/r" + std::to_string(i), ScriptedResponse::redirect(302, location));
  }
  // Replaces the redirect the loop gave /r6, leaving five redirects from /r1 to /r5 and so six
  // requests.
  server.on("GET", "/r6", typed("text/plain", "arrived"));
  EXPECT_EQ(fetch("/r1").value(), "arrived");
  EXPECT_EQ(server.request_count(), 6U);

  server.on("GET", "/r6", ScriptedResponse::redirect(301, "/r7"));
  EXPECT_EQ(fetch("/r1").error(), "too many redirects");
  // Six more requests: /r6 is still asked, but its redirect is the sixth, so /r7 is not requested.
  EXPECT_EQ(server.request_count(), 12U);
}

TEST_F(FetchPageTest, EveryRedirectTargetPassesTheGuardAgain) {
  server.on("GET", "/private", ScriptedResponse::redirect(302, "http://192.168.1.1/admin"));
  server.on("GET", "/ftp", ScriptedResponse::redirect(307, "ftp://example.com/file"));
  server.on("GET", "/local", ScriptedResponse::redirect(302, "http://localhost/"));
  server.on("GET", "/bad", ScriptedResponse::redirect(302, "http://[::1/"));
  EXPECT_EQ(fetch("/private").error(), "local and private addresses can't be fetched");
  EXPECT_EQ(fetch("/ftp").error(), "only http(s) URLs can be fetched");
  EXPECT_EQ(fetch("/local").error(), "local and private addresses can't be fetched");
  EXPECT_EQ(fetch("/bad").error(), "invalid redirect target");
  // One request for each fetch: the redirecting page itself.
  EXPECT_EQ(server.request_count(), 4U);
}

TEST_F(FetchPageTest, ARedirectWithoutAUsableLocationHasNoTarget) {
  // A 304 carries no Location but is handled as a redirect like the other 3xx codes here.
  server.on("GET", "/304", ScriptedResponse::text(304, ""));
  ScriptedResponse non_ascii = ScriptedResponse::text(302, "");
  // Raw bytes outside ASCII make the header unusable, which is reported just like a missing one.
  non_ascii.headers = {{"Location", "/caf\xC3\xA9"}};
  server.on("GET", "/utf8", non_ascii);
  EXPECT_EQ(fetch("/304").error(), "redirect with no target");
  EXPECT_EQ(fetch("/utf8").error(), "redirect with no target");
}

TEST_F(FetchPageTest, OtherStatusesNameTheirCodeAndReason) {
  server.on("GET", "/404", ScriptedResponse::text(404, "gone"));
  server.on("GET", "/599", ScriptedResponse::text(599, "odd"));
  EXPECT_EQ(fetch("/404").error(), "the page returned 404 Not Found");
  // 599 has no registered reason phrase, so a placeholder stands in for it.
  EXPECT_EQ(fetch("/599").error(), "the page returned 599 <unknown status code>");
}

TEST_F(FetchPageTest, ContentTypesDecideBetweenRenderingReadingAndRefusing) {
  const struct {
    std::string content_type;
    std::string body;
    std::string result;
  } cases[] = {
      {"application/json", R"({"a": [1,  2]})", R"({"a": [1,  2]})"},
      {"text/csv", "year,value\n2020,1\n", "year,value\n2020,1"},
      {"application/xhtml+xml", "<p>x<b>y</b></p>", "xy"},
      {"TEXT/HTML; Charset=UTF-8", "<p>a</p><p>b</p>", "a\n\nb"},
      {"text/plain", "bad \xFF byte", "bad \uFFFD byte"},
  };
  for (const auto& c : cases) {
    // Registering the path again replaces the previous case's answer.
    server.on("GET", "/doc", typed(c.content_type, c.body));
    // JSON and CSV keep their inner spacing and lose only the outer whitespace, markup types are
    // rendered, the type is matched without regard to case, and an undecodable byte becomes
    // U+FFFD.
    EXPECT_EQ(fetch("/doc").value(), c.result) << c.content_type;
  }
  server.on("GET", "/png", typed("Image/PNG", "\x89PNG"));
  EXPECT_EQ(fetch("/png").error(), "unsupported content type (image/png)");
}

TEST_F(FetchPageTest, AnAnswerWithoutAContentTypeIsRenderedAsHtml) {
  ScriptedResponse response = typed("", "<ul><li>one</li></ul>");
  server.on("GET", "/none", response);
  // The list marker proves the rendering: read as plain text, the tags would still be there.
  EXPECT_EQ(fetch("/none").value(), "* one");
}

TEST_F(FetchPageTest, TheDeclaredCharsetDecodesThePage) {
  // The charset comes from the header, from a meta tag, and from the header of a type that is not
  // HTML. The accented bytes are not valid UTF-8 where they stand, so ignoring the declaration
  // would spoil each result.
  server.on("GET", "/header", typed("text/html; charset=windows-1252", "<p>caf\xE9</p>"));
  server.on("GET", "/meta", typed("text/html", "<meta charset=\"iso-8859-1\"><p>na\xEFve</p>"));
  server.on("GET", "/csv", typed("text/csv; charset=latin1", "r\xE9sum\xE9"));
  EXPECT_EQ(fetch("/header").value(), "caf\u00E9");
  EXPECT_EQ(fetch("/meta").value(), "na\u00EFve");
  EXPECT_EQ(fetch("/csv").value(), "r\u00E9sum\u00E9");
}

TEST_F(FetchPageTest, ReadingStopsALittlePastTwoMebibytes) {
  // 80 pieces of 64 KiB: text in the first MiB arrives; text in the last piece never does.
  std::vector<std::string> pieces(80, std::string(64 * 1024, '\n'));
  // Piece 16 starts exactly 1 MiB in and piece 79 almost 5 MiB in, on either side of the limit.
  // The newline filler is trimmed away, so the expected text is the one word; replacing characters
  // in place keeps every piece at 64 KiB.
  pieces[16].replace(0, 5, "early");
  pieces[79].replace(0, 4, "late");
  server.on("GET", "/big", ScriptedResponse::stream(pieces, std::chrono::milliseconds(1)));
  EXPECT_EQ(fetch("/big").value(), "early");
}

TEST_F(FetchPageTest, TextIsCutAfterTwentyFourThousandCharacters) {
  // Two-byte characters: the limit counts characters, not bytes.
  std::string exact;
  for (int i = 0; i < 24'000; ++i) {
    exact += "\u00E9";
  }
  server.on("GET", "/exact", typed("text/plain", exact));
  server.on("GET", "/over", typed("text/plain", exact + "z"));
  // 24,000 characters are 48,000 bytes here, so a limit in bytes would cut this page. Exactly at
  // the limit nothing is added; one character more is dropped, and the notice comes on top of the
  // full 24,000.
  EXPECT_EQ(fetch("/exact").value(), exact);
  EXPECT_EQ(fetch("/over").value(),
            exact + "\n\n[Page truncated \u2014 content continues beyond this point.]");
}

TEST_F(FetchPageTest, APageOfOnlyScriptHasNoReadableText) {
  server.on("GET", "/app",
            typed("text/html", "<html><head><script>render()</script></head><body></body>"));
  // Script source does not count as text, and a page left empty is a failure rather than an empty
  // success.
  EXPECT_EQ(fetch("/app").error(),
            "no readable text (the page likely renders its content with JavaScript, which "
            "can't be read here)");
}

TEST_F(FetchPageTest, RelativeLinksAreListedWithTheirAbsoluteTargets) {
  server.on("GET", "/dir/page",
            typed("text/html", "<p>See <a href=\"other\">the other page</a>.</p>"));
  // The target resolves against the page's own directory: "other" on /dir/page becomes /dir/other.
  // Links are numbered in the text and listed after it.
  EXPECT_EQ(fetch("/dir/page").value(),
            "See [the other page][1].\n\n[1]: " + server.url("/dir/other"));
}

TEST(FetchPageTool, ARepeatedFailedFetchIsAnsweredFromTheTurnsCache) {
  ToolTurn turn;
  // ToolTurn runs under the program's own policy, so loopback is refused and nothing has to listen
  // on this port.
  const json::Json arguments{{"url", "http://127.0.0.1:9/"}};
  const std::string first = turn.call("fetch_page", arguments);
  EXPECT_EQ(first,
            "Could not fetch the page: local and private addresses can't be fetched" + kAdvice);
  EXPECT_EQ(turn.call("fetch_page", arguments),
            first + "\n\n[Note: identical to an earlier call this turn \u2014 don't repeat it "
                    "again.]");
  // A single reading status for two calls shows that the second one did not fetch again, even
  // though the kept result was a failure.
  EXPECT_EQ(turn.channel.statuses(),
            (std::vector<std::string>{
                "\U0001F4C4 Reading 127.0.0.1\u2026",
                "\u26A0\uFE0F Couldn't read 127.0.0.1: local and private addresses can't be "
                "fetched",
                "\u21A9\uFE0E Reusing an earlier result (same call)"}));
}

} // namespace
} // namespace quenbrix::tools
