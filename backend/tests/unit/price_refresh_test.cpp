/*
 * Runs update_pricing against a local fake server and checks which fetched lists come into force.
 * A list has to arrive with a good status, decode to text, parse as a price table and be no older
 * than the one in use; it is then stored in the data folder and used by the cache. Refused lists
 * come back as an error text, and the tests check that the stored file and the prices in use stay
 * as they were. The fixture gives each test its own folder, server and cache.
 */
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "pricing/price_refresh.h"
#include "support/fake_http_server.h"
#include "support/test_app.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

using testing::FakeHttpServer;
using testing::read_file;
using testing::ScriptedResponse;
using testing::TempDir;

// Its date is later than the built-in table's 2026-07-24, so it is accepted. The sections it
// leaves out are optional. The raw string contains one line break, so the list is two lines long,
// which matters for the error positions below.
const std::string kLaterList =
    R"({"version": "2026-08 list", "collected": "2026-08-01", "fx": {"USD": 0.9},
        "free": {"staan": "none"}, "search": {"staan": {"per_unit": 0.002}}})";

// The body is sent byte for byte, so a case can pair it with a content type that contradicts it.
ScriptedResponse json_list(std::string body, std::string content_type = "application/json") {
  ScriptedResponse response = ScriptedResponse::text(200, std::move(body));
  response.content_type = std::move(content_type);
  return response;
}

// What the client itself says when it reads `path` the way the refresh does.
std::string client_failure(const FakeHttpServer& server, const std::string& path, bool body) {
  net::HttpClientOptions options;
  // Has to match the refresh's own setting; without it a redirect would count as an answer and the
  // limit's text would never appear.
  options.follow_redirects = true;
  const net::HttpClient client = net::HttpClient::create_or_default(options);
  auto response = client.send(net::HttpRequest::get(server.url(path)));
  if (!response) {
    return response.error().text;
  }
  auto read = response->read_all();
  // With body false only a failed send counts; with true, so does a body that breaks off. The
  // marker keeps "nothing failed" apart from an empty error text.
  return body && !read ? read.error().text : "<no failure>";
}

class PriceRefresh : public ::testing::Test {
protected:
  DataDirSource folder() const {
    // The path is captured by value, so the source does not depend on the fixture object.
    return [p = dir_.path()] { return std::optional<std::filesystem::path>(p); };
  }
  // Gives "<missing>" when there is no file, which the tests use to see that nothing was stored.
  std::string stored() const { return read_file(dir_.path() / "pricing.json"); }

  // Must stay above cache_: members are initialised in the order of declaration, and folder()
  // reads dir_ while cache_ is being built.
  TempDir dir_;
  FakeHttpServer server_;
  PriceCache cache_{folder()};
};

struct RefreshCase {
  std::string name;
  ScriptedResponse response;
  std::string failure; // empty: accepted
};

TEST_F(PriceRefresh, FetchedListsAreKeptOrRefusedWithTheirTexts) {
  // The list is plain ASCII, so a zero byte after each character makes it UTF-16 with the low byte
  // first: "{" becomes 7B 00. The big-endian text below puts the zero first, 00 7B.
  std::string utf16_with_mark = "\xFF\xFE";
  for (const char c : kLaterList) {
    utf16_with_mark += c;
    utf16_with_mark += '\0';
  }
  std::string utf16_big_endian = "\xFE\xFF";
  for (const char c : kLaterList) {
    utf16_big_endian += '\0';
    utf16_big_endian += c;
  }
  const std::vector<RefreshCase> cases = {
      {"later list", json_list(kLaterList), ""},
      {"same date as in force", json_list(R"({"version": "again", "collected": "2026-07-24"})"),
       ""},
      {"earlier list", json_list(R"({"version": "old", "collected": "2026-07-01"})"),
       "The fetched prices (2026-07-01) are older than the ones in use (2026-07-24); keeping the "
       "current prices."},
      {"not found", ScriptedResponse::text(404, kLaterList),
       "The price list returned 404 Not Found."},
      {"unknown status", ScriptedResponse::text(599, kLaterList),
       "The price list returned 599 <unknown status code>."},
      {"server error", ScriptedResponse::text(500, "oops"),
       "The price list returned 500 Internal Server Error."},
      {"HTML page", json_list("<!DOCTYPE html><html></html>", "text/html"),
       "The fetched price list was not readable: expected value at line 1 column 1"},
      {"without collected", json_list("{\n  \"version\": \"x\"\n}"),
       "The fetched price list was not readable: missing field `collected` at line 3 column 1"},
      {"rate without per_unit",
       json_list(R"({"version": "x", "collected": "2027-01-01", "image": {"a": {}}})"),
       "The fetched price list was not readable: missing field `per_unit` at line 1 column 61"},
      {"trailing text", json_list(kLaterList + "\n  ,"),
       "The fetched price list was not readable: trailing characters at line 3 column 3"},
      {"trailing white space", json_list(kLaterList + "\r\n\t "), ""},
      {"UTF-16 with byte-order mark", json_list(utf16_with_mark), ""},
      {"UTF-16BE mark over a latin1 label",
       json_list(utf16_big_endian, "application/json; charset=iso-8859-1"), ""},
      // A list padded past any real one's size is not read to its end.
      {"larger than a price list", json_list(kLaterList + std::string(std::size_t{9} << 20, ' ')),
       "error decoding response body: the answer is larger than 8 MiB"},
      {"empty body", json_list(""),
       "The fetched price list was not readable: EOF while parsing a value at line 1 column 0"},
  };
  for (const RefreshCase& c : cases) {
    server_.on("GET", "/pricing.json", c.response);
    // A new cache and no stored file put the built-in table back in force, so a list accepted in
    // one case can't make the next one look old.
    PriceCache fresh(folder());
    std::filesystem::remove(dir_.path() / "pricing.json");
    Result<PricingInfo> info = update_pricing(fresh, server_.url("/pricing.json"));
    EXPECT_EQ(info ? std::string() : info.error(), c.failure) << c.name;
    // The file must exist exactly when the list was accepted, so a refusal that still wrote
    // something fails here.
    EXPECT_EQ(stored() != "<missing>", c.failure.empty()) << c.name;
  }
}

TEST_F(PriceRefresh, AcceptedListIsStoredInForceAndAnswered) {
  server_.on("GET", "/pricing.json", json_list(kLaterList));
  Result<PricingInfo> info = update_pricing(cache_, server_.url("/pricing.json"));
  ASSERT_TRUE(info.ok()) << info.error();
  // The answer sums the list up and leaves out the single prices; the display currency is stated
  // although the list does not give it.
  EXPECT_EQ(json::write_record_compact(*info),
            R"({"version":"2026-08 list","collected":"2026-08-01","currency":"EUR",)"
            R"("converts_currency":true,"sources":{},"free":{"staan":"none"}})");
  // The list must be in force in the same cache at once, without a restart, and also be readable
  // from disk.
  EXPECT_EQ(cache_.load().search.at("staan").per_unit, 0.002);
  Result<PriceTable> on_disk = json::read_text<PriceTable>(stored());
  ASSERT_TRUE(on_disk.ok()) << on_disk.error();
  EXPECT_EQ(on_disk->version, "2026-08 list");

  const std::vector<testing::RecordedRequest> requests = server_.requests();
  // One refresh makes one plain GET request, with no body and no credentials.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
}

TEST_F(PriceRefresh, UnknownKeysAreDroppedAndMissingCurrencyIsStatedAsEuro) {
  server_.on("GET", "/pricing.json",
             json_list(R"({"version": "v", "collected": "2026-09-01", "comment": "hi",
                           "ai": {"glm-5.2": {"input_per_mtok": 1, "output_per_mtok": 2,
                                              "cached_per_mtok": 0.5}}})"));
  ASSERT_TRUE(update_pricing(cache_, server_.url("/pricing.json")).ok());
  // The file is written from the parsed table, not copied from the answer. Unknown keys are
  // therefore gone, the number 1 becomes 1.0, and absent sections appear as empty objects. The
  // comparison also fixes the key order, the indentation and the absence of a final line feed.
  EXPECT_EQ(stored(), R"({
  "version": "v",
  "collected": "2026-09-01",
  "display_currency": "EUR",
  "fx": {},
  "sources": {},
  "free": {},
  "ai": {
    "glm-5.2": {
      "input_per_mtok": 1.0,
      "output_per_mtok": 2.0,
      "currency": "EUR"
    }
  },
  "image": {},
  "search": {}
})");
}

TEST_F(PriceRefresh, CharsetWithoutByteOrderMarkDecodesTheBody) {
  // In ISO-8859-1 the byte E9 is é, but here it is not valid UTF-8, so the version only comes out
  // right if the charset label is followed.
  server_.on("GET", "/pricing.json",
             json_list("{\"version\": \"\xE9t\xE9\", \"collected\": \"2026-09-01\"}",
                       "application/json; charset=ISO-8859-1"));
  Result<PricingInfo> info = update_pricing(cache_, server_.url("/pricing.json"));
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->version, "été");
}

TEST_F(PriceRefresh, InvalidBytesBecomeReplacementCharacters) {
  // No charset is given, so the body is read as UTF-8. A bad byte inside a string is replaced and
  // does not cause the list to be refused.
  server_.on("GET", "/pricing.json",
             json_list("{\"version\": \"a\xFF\", \"collected\": \"2026-09-01\"}"));
  Result<PricingInfo> info = update_pricing(cache_, server_.url("/pricing.json"));
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->version, "a\uFFFD");
}

TEST_F(PriceRefresh, RedirectsAreFollowedUpToTheLimit) {
  server_.on("GET", "/pricing.json", json_list(kLaterList));
  for (int i = 0; i < 11; ++i) {
    server_.on("GET", "/hop" + std::to_string(i),
               ScriptedResponse::redirect(302, "/hop" + std::to_string(i + 1)));
  }
  // Must come after the loop, whose last round sent /hop10 on to /hop11. From /hop1 there are nine
  // redirects to /hop10 and one to the list, ten in all; starting at /hop0 makes eleven.
  server_.on("GET", "/hop10", ScriptedResponse::redirect(301, "/pricing.json"));

  // Ten redirects are followed.
  Result<PricingInfo> followed = update_pricing(cache_, server_.url("/hop1"));
  ASSERT_TRUE(followed.ok()) << followed.error();
  // Eleven are too many.
  Result<PricingInfo> too_many = update_pricing(cache_, server_.url("/hop0"));
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "Could not reach the price list: too many redirects (more than 10)");
  // The refresh puts its own words in front of the client's text and changes nothing in it.
  EXPECT_EQ(client_failure(server_, "/hop0", false), "too many redirects (more than 10)");
}

TEST_F(PriceRefresh, UnreachableListGivesTheClientsText) {
  const std::string port = std::to_string(testing::closed_local_port());
  Result<PricingInfo> info = update_pricing(cache_, "http://127.0.0.1:" + port + "/pricing.json");
  ASSERT_FALSE(info.ok());
  // The client's own text, which names the time it took.
  const std::string prefix =
      "Could not reach the price list: Failed to connect to 127.0.0.1 port " + port + " after ";
  // The elapsed milliseconds differ from run to run, so the text is compared before and after that
  // number.
  EXPECT_EQ(info.error().substr(0, prefix.size()), prefix);
  EXPECT_TRUE(info.error().ends_with(" ms: Couldn't connect to server")) << info.error();
  EXPECT_EQ(stored(), "<missing>");
}

TEST_F(PriceRefresh, BrokenBodyGivesTheClientsTextAlone) {
  ScriptedResponse cut = json_list(kLaterList);
  // The connection closes inside the body, after a good status, so sending succeeds and reading
  // fails. That is why the error lacks the "Could not reach the price list" prefix.
  cut.close_after_bytes = 10;
  server_.on("GET", "/pricing.json", cut);
  Result<PricingInfo> info = update_pricing(cache_, server_.url("/pricing.json"));
  ASSERT_FALSE(info.ok());
  const std::string client_text = client_failure(server_, "/pricing.json", true);
  EXPECT_NE(client_text, "<no failure>");
  EXPECT_EQ(info.error(), client_text);
  EXPECT_EQ(cache_.load().collected, "2026-07-24");
}

TEST_F(PriceRefresh, WithoutDataFolderANewerListIsNotReady) {
  server_.on("GET", "/pricing.json", json_list(kLaterList));
  // The source names no folder, as when the data directory is not known yet. The fetch itself
  // works, but a list that can't be stored must not come into force either, or its prices would be
  // gone at the next start.
  PriceCache unready([] { return std::optional<std::filesystem::path>(); });
  Result<PricingInfo> info = update_pricing(unready, server_.url("/pricing.json"));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "App data directory is not ready.");
  EXPECT_EQ(unready.load().collected, "2026-07-24");
}

TEST(PriceListUrl, IsAnHttpsAddressOfThePricingFileOnMain) {
  const std::string& url = price_list_url();
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  const std::string tail = "/main/pricing/pricing.json";
  // Guards the subtraction below: with a shorter address the unsigned result would wrap and substr
  // would throw.
  ASSERT_GE(url.size(), tail.size());
  EXPECT_EQ(url.substr(url.size() - tail.size()), tail);
}

// The refresh reads the list kept in the repository; it must hold the built-in table, so that
// a refresh of an unchanged build changes no price.
TEST_F(PriceRefresh, TheListKeptInTheRepositoryIsTheBuiltInTable) {
  const std::string kept_at = "pricing/pricing.json";
  const std::string& url = price_list_url();
  // The 6 is the length of "/main/", so the check covers the branch as well as the file's path.
  ASSERT_GT(url.size(), kept_at.size() + 6);
  EXPECT_EQ(url.substr(url.size() - kept_at.size() - 6), "/main/" + kept_at);

  server_.on("GET", "/" + kept_at,
             json_list(read_file(std::filesystem::path(QUENBRIX_REPOSITORY_DIR) / kept_at)));
  // The kept list has the same date as the table in force, and an equal date is accepted, so this
  // passes through the normal refresh.
  Result<PricingInfo> info = update_pricing(cache_, server_.url("/" + kept_at));
  ASSERT_TRUE(info) << info.error();
  // Comparing both tables as JSON covers all the fields that are written out, so a price changed
  // in only one of the two places fails here.
  EXPECT_EQ(price_table_to_json(cache_.load()), price_table_to_json(builtin_price_table()));
}

} // namespace
} // namespace quenbrix
