/*
 * Runs the HTTP client against a scripted server on the same machine and compares what the client
 * returns with what the server recorded. send() gives a response once the head has arrived; the
 * body is then pulled with next_chunk() or read_all(), and either stage can fail by itself with an
 * error kind. Where a test depends on the order of events, a PieceGate or a count of arrived
 * requests holds the server back, and time bounds are kept wide. Two tests at the start need no
 * server and check the status texts and the mapping of libcurl codes to error kinds.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "support/fake_http_server.h"

namespace quenbrix::net {
namespace {

using namespace std::chrono_literals;
using quenbrix::testing::FakeHttpServer;
using quenbrix::testing::RecordedRequest;
using quenbrix::testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;

// Refused options are recorded as a failure, but the test goes on with a default-constructed
// client instead of stopping here.
HttpClient client_with(HttpClientOptions options) {
  auto client = HttpClient::create(std::move(options));
  EXPECT_TRUE(client.ok()) << client.error();
  return client ? std::move(client).value() : HttpClient();
}

// The short limits make a stuck transfer fail within seconds. Tests that hold the server back on
// purpose pass a longer read timeout, so that the client does not give up first.
HttpClient quick_client(std::chrono::milliseconds read_timeout = 2s) {
  HttpClientOptions options;
  options.connect_timeout = 2s;
  options.read_timeout = read_timeout;
  return client_with(options);
}

// Holds a fake server's later pieces until the test has seen what it needs to, so that
// "before the rest is written" does not depend on how fast the machine is.
class PieceGate {
public:
  // Opening is cumulative: the highest index given so far counts, so a later call with a smaller
  // one does not close the gate again.
  void open_to(std::size_t index) {
    std::lock_guard lock(mutex_);
    opened_ = std::max(opened_, index);
    changed_.notify_all();
  }
  // Whether piece `index` may go; false after a minute, for a test that never lets it.
  bool wait(std::size_t index) {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping and after each wakeup, so an open_to() that came
    // before this call is not missed.
    return changed_.wait_for(lock, 60s, [&] { return opened_ >= index; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Highest piece index allowed to go, guarded by mutex_. Starting at zero lets piece 0 out
  // without any call to open_to().
  std::size_t opened_ = 0;
};

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(StatusText, CodesWithAndWithoutAStandardReasonPhrase) {
  // The last four entries have no phrase: 306, 420 and 599 lie between assigned codes or at the
  // end of a class, and 999 is outside the usual classes. They still yield the number with a fixed
  // text.
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {201, "201 Created"},
      {203, "203 Non-Authoritative Information"},
      {204, "204 No Content"},
      {301, "301 Moved Permanently"},
      {304, "304 Not Modified"},
      {308, "308 Permanent Redirect"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},
      {420, "420 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(status_text(code), text) << code;
  }
}

TEST(TransferErrorKind, SetupFailuresAreConnectAndTimeLimitsAreTimeouts) {
  EXPECT_EQ(classify_transfer_error(CURLE_OPERATION_TIMEDOUT), HttpErrorKind::timeout);
  EXPECT_EQ(classify_transfer_error(CURLE_COULDNT_RESOLVE_HOST), HttpErrorKind::connect);
  EXPECT_EQ(classify_transfer_error(CURLE_COULDNT_CONNECT), HttpErrorKind::connect);
  EXPECT_EQ(classify_transfer_error(CURLE_SSL_CONNECT_ERROR), HttpErrorKind::connect);
  // A certificate that fails verification ends the transfer before the request is sent, so it
  // counts as a failure to connect.
  EXPECT_EQ(classify_transfer_error(CURLE_PEER_FAILED_VERIFICATION), HttpErrorKind::connect);
  EXPECT_EQ(classify_transfer_error(CURLE_URL_MALFORMAT), HttpErrorKind::other);
  EXPECT_EQ(classify_transfer_error(CURLE_PARTIAL_FILE), HttpErrorKind::other);
  EXPECT_EQ(classify_transfer_error(CURLE_RECV_ERROR), HttpErrorKind::other);
}

TEST(HttpClient, PostSendsExactlyTheCallersHeadersAndBody) {
  FakeHttpServer server;
  // The route is registered without the query, yet it answers the request for "?x=1"; the recorded
  // target below keeps the query.
  server.on("POST", "/v1/chat/completions", ScriptedResponse::text(200, "{\"ok\":true}"));
  auto response = quick_client().send(
      HttpRequest::post(server.url("/v1/chat/completions?x=1"), "{\"model\":\"m\"}")
          .header("Authorization", "Bearer sk-123")
          .header("Content-Type", "application/json"));
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->status(), 200);
  auto body = response->read_all();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "{\"ok\":true}");

  const auto requests = server.requests();
  // A fatal check, because indexing an empty list below would be undefined.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions?x=1");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-123");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, "{\"model\":\"m\"}");
  // libcurl can add an Expect header to a POST by itself, so its absence has to be checked. A
  // User-Agent is sent when the options name one, which these do not.
  EXPECT_FALSE(requests[0].has_header("Expect"));
  EXPECT_FALSE(requests[0].has_header("User-Agent"));
}

TEST(HttpClient, BodyWithoutContentTypeIsNotLabelledAsAForm) {
  FakeHttpServer server;
  server.on("POST", "/upload", ScriptedResponse::text(200, ""));
  auto response = quick_client().send(HttpRequest::post(server.url("/upload"), "raw bytes"));
  ASSERT_TRUE(response.ok()) << response.error().text;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Left to itself, libcurl labels a POST body as application/x-www-form-urlencoded.
  EXPECT_FALSE(requests[0].has_header("Content-Type"));
  EXPECT_EQ(requests[0].body, "raw bytes");
}

TEST(HttpClient, ResponseHeadersLookUpIgnoringCaseAndUserAgentIsSent) {
  FakeHttpServer server;
  ScriptedResponse answer = ScriptedResponse::text(404, "missing");
  answer.headers.emplace_back("X-Request-Id", "abc");
  answer.headers.emplace_back("Set-Cookie", "a=1");
  answer.headers.emplace_back("Set-Cookie", "b=2");
  server.on("GET", "/thing", answer);
  HttpClientOptions options;
  options.user_agent = "Quenbrix-test/1";
  auto response = client_with(options).send(HttpRequest::get(server.url("/thing")));
  // A 404 is still a successful transfer: the result holds a response, and only is_success() tells
  // that the status is an error.
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->status(), 404);
  EXPECT_FALSE(response->is_success());
  EXPECT_EQ(response->header("x-request-id"), "abc");
  EXPECT_EQ(response->headers().get("X-REQUEST-ID"), "abc");
  // Repeated headers are kept as separate values in the order they arrived, not joined or
  // overwritten.
  EXPECT_EQ(response->headers().get_all("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(response->header("Location").has_value());
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "Quenbrix-test/1");
}

TEST(HttpClient, StreamedBodyDeliversEachPieceBeforeTheBodyEnds) {
  FakeHttpServer server;
  // The gate is shared with the server's hook. This pointer is destroyed before the server, so the
  // hook's own copy keeps the gate alive while the server may still call it.
  auto gate = std::make_shared<PieceGate>();
  ScriptedResponse answer =
      ScriptedResponse::stream({"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"}, 0ms);
  answer.before_piece = [gate](std::size_t index) { return gate->wait(index); };
  server.on("GET", "/events", answer);
  auto response = quick_client(60s).send(HttpRequest::get(server.url("/events")));
  ASSERT_TRUE(response.ok()) << response.error().text;

  // Each server write arrives on its own: the server writes the next one only once the
  // client has the one before.
  std::vector<std::string> pieces;
  for (;;) {
    auto piece = response->next_chunk();
    ASSERT_TRUE(piece.ok()) << piece.error().text;
    // A pull has three outcomes: an error, a piece, or an empty optional that marks the clean end
    // of the body.
    if (!piece->has_value()) {
      break;
    }
    EXPECT_FALSE((*piece)->empty());
    pieces.push_back(**piece);
    // After the first piece the size is 1, which releases piece 1, and so on. Were the client to
    // hold pieces back until the body ended, the server would never be allowed to finish it.
    gate->open_to(pieces.size());
  }
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "data: one\n\n");
  EXPECT_EQ(pieces[1], "data: two\n\n");
  EXPECT_EQ(pieces[2], "data: [DONE]\n\n");
  // The end is reported again, not turned into a failure.
  auto again = response->next_chunk();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
}

TEST(HttpClient, ReadAllWithACapStopsSoonAfterTheCap) {
  FakeHttpServer server;
  auto gate = std::make_shared<PieceGate>();
  ScriptedResponse answer =
      ScriptedResponse::stream(std::vector<std::string>(50, std::string(1000, 'x')), 0ms);
  // Past its fourth piece the body waits until the reading is over: reading to the end
  // would run into the client's time limit.
  answer.before_piece = [gate](std::size_t index) { return index < 4 || gate->wait(index); };
  server.on("GET", "/big", answer);
  auto response = quick_client().send(HttpRequest::get(server.url("/big")));
  ASSERT_TRUE(response.ok());
  // The cap is not an exact cut: reading stops once the body has grown past it. With 1000-byte
  // pieces that is 3000 bytes if they arrive singly, and at most the 4000 that the gate lets out.
  auto body = response->read_all(2500);
  // Must come before the checks: a fatal one would leave the test with the server still waiting at
  // the gate for up to a minute.
  gate->open_to(50);
  ASSERT_TRUE(body.ok()) << body.error().text;
  EXPECT_GT(body->size(), 2500u);
  EXPECT_LE(body->size(), 4000u);
}

TEST(HttpClient, SilentServerFailsWithATimeoutAfterTheReadLimit) {
  FakeHttpServer server;
  server.on("GET", "/models", ScriptedResponse::never_answer());
  const auto start = Clock::now();
  auto response = quick_client(400ms).send(HttpRequest::get(server.url("/models")));
  const long took = elapsed_ms(start);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, HttpErrorKind::timeout);
  EXPECT_TRUE(response.error().is_timeout());
  EXPECT_FALSE(response.error().text.empty());
  // The limit is 400 ms; the 20 ms of slack allow for timer rounding.
  EXPECT_GE(took, 380);
  // Half the default limit: the one given ended it.
  EXPECT_LT(took, kDefaultReadTimeout.count() / 2);
}

TEST(HttpClient, SilenceInTheMiddleOfABodyIsATimeout) {
  FakeHttpServer server;
  ScriptedResponse answer = ScriptedResponse::stream({"data: partial\n\n"}, 0ms);
  // The connection stays open without another byte, so the body neither ends nor breaks off and
  // only the read limit can end the wait.
  answer.silent_after_pieces = true;
  server.on("GET", "/events", answer);
  auto response = quick_client(400ms).send(HttpRequest::get(server.url("/events")));
  ASSERT_TRUE(response.ok()) << response.error().text;
  auto first = response->next_chunk();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, "data: partial\n\n");
  // A caller that pauses between pieces does not eat into the next wait's limit.
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  auto second = response->next_chunk();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, HttpErrorKind::timeout);
  // If the 300 ms pause counted towards the limit, the second pull would fail after about 100 ms
  // and miss this bound.
  EXPECT_GE(elapsed_ms(start), 380);
}

TEST(HttpClient, ClosedPortFailsWithConnectKind) {
  const int port = quenbrix::testing::closed_local_port();
  auto response =
      quick_client().send(HttpRequest::get("http://127.0.0.1:" + std::to_string(port) + "/models"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, HttpErrorKind::connect);
  // The message has to name the port, so that a reader can tell which address refused the
  // connection.
  EXPECT_NE(response.error().text.find(std::to_string(port)), std::string::npos)
      << response.error().text;
}

TEST(HttpClient, MalformedUrlFailsWithOtherKind) {
  // libcurl can handle ftp and file URLs itself, so the last two show that the client accepts no
  // scheme merely because the library knows it.
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/file", "file:///etc/passwd"}) {
    auto response = quick_client().send(HttpRequest::get(url));
    ASSERT_FALSE(response.ok()) << url;
    EXPECT_EQ(response.error().kind, HttpErrorKind::other) << url << ": " << response.error().text;
  }
}

TEST(HttpClient, BodyCutShortByTheServerIsAFailureNotAnEnd) {
  FakeHttpServer server;
  ScriptedResponse answer = ScriptedResponse::text(200, std::string(10000, 'a'));
  answer.close_after_bytes = 100;
  server.on("GET", "/cut", answer);
  auto response = quick_client().send(HttpRequest::get(server.url("/cut")));
  // The head came through whole, so send() succeeds; the loss shows only when the body is read.
  ASSERT_TRUE(response.ok()) << response.error().text;
  auto body = response->read_all();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().kind, HttpErrorKind::other);
  EXPECT_FALSE(body.error().text.empty());
  // The failure stays: a later pull does not report a clean end.
  EXPECT_FALSE(response->next_chunk().ok());
}

// Registers hops + 1 routes: /hop0 up to the last but one redirect to their successor, and the
// last answers 200. Following the whole chain therefore takes hops + 1 requests, so 3 hops take 4.
void script_redirect_chain(FakeHttpServer& server, int hops) {
  for (int i = 0; i < hops; ++i) {
    server.on("GET", "/hop" + std::to_string(i),
              ScriptedResponse::redirect(302, "/hop" + std::to_string(i + 1)));
  }
  server.on("GET", "/hop" + std::to_string(hops), ScriptedResponse::text(200, "arrived"));
}

TEST(HttpClient, RedirectsAreReturnedAsTheyAreByDefault) {
  FakeHttpServer server;
  script_redirect_chain(server, 2);
  auto response = quick_client().send(HttpRequest::get(server.url("/hop0")));
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(response->header("location"), "/hop1");
  // url() is the address that gave this response, here still the one requested.
  EXPECT_EQ(response->url(), server.url("/hop0"));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, RedirectsAreFollowedUpToTheLimit) {
  FakeHttpServer server;
  script_redirect_chain(server, 3);
  HttpClientOptions options;
  options.follow_redirects = true;
  // The limit is inclusive: three redirects pass with a limit of three.
  options.max_redirects = 3;
  auto response = client_with(options).send(HttpRequest::get(server.url("/hop0")));
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->url(), server.url("/hop3"));
  EXPECT_EQ(*response->read_all(), "arrived");
  EXPECT_EQ(server.request_count(), 4u);

  options.max_redirects = 2;
  // A fresh server starts its request count at zero.
  FakeHttpServer second;
  script_redirect_chain(second, 3);
  auto refused = client_with(options).send(HttpRequest::get(second.url("/hop0")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::other);
  EXPECT_NE(refused.error().text.find("too many redirects"), std::string::npos);
  // With a limit of two, /hop0, /hop1 and /hop2 are requested; the third redirect is refused
  // before /hop3 is asked for.
  EXPECT_EQ(second.request_count(), 3u);
}

TEST(HttpClient, FollowedRedirectsChangeMethodLikeBrowsersAndKeepKeysOnTheirHost) {
  FakeHttpServer server;
  server.on("POST", "/see-other", ScriptedResponse::redirect(303, "/result"));
  server.on("POST", "/temporary", ScriptedResponse::redirect(307, "/again"));
  server.on("GET", "/result", ScriptedResponse::text(200, "got"));
  server.on("POST", "/again", ScriptedResponse::text(200, "posted"));
  server.on("GET", "/elsewhere",
            ScriptedResponse::redirect(
                302, "http://other.example.test:" + std::to_string(server.port()) + "/result"));
  HttpClientOptions options;
  options.follow_redirects = true;
  // The other host name leads back to the same server and port, so the redirect changes only the
  // name and the server records both requests.
  options.address_overrides.push_back(
      {"other.example.test", static_cast<std::uint16_t>(server.port()), "127.0.0.1"});
  const HttpClient client = client_with(options);

  auto see_other = client.send(
      HttpRequest::post(server.url("/see-other"), "payload").header("Content-Type", "text/plain"));
  ASSERT_TRUE(see_other.ok()) << see_other.error().text;
  EXPECT_EQ(*see_other->read_all(), "got");
  auto temporary = client.send(HttpRequest::post(server.url("/temporary"), "payload"));
  ASSERT_TRUE(temporary.ok()) << temporary.error().text;
  EXPECT_EQ(*temporary->read_all(), "posted");
  auto elsewhere = client.send(
      HttpRequest::get(server.url("/elsewhere")).header("Authorization", "Bearer secret"));
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().text;
  EXPECT_EQ(*elsewhere->read_all(), "got");

  // Each of the three calls makes two requests, in order: 0 and 1 for the 303, 2 and 3 for the
  // 307, 4 and 5 for the change of host.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  // A 303 turns the POST into a GET, and both the body and the header describing it are dropped.
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/result");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].has_header("Content-Type"));
  // A 307 keeps the method and repeats the body, so the payload must still be at hand for the
  // second request.
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].body, "payload");
  EXPECT_EQ(requests[4].header("Authorization"), "Bearer secret");
  EXPECT_EQ(requests[5].header("Host"), "other.example.test:" + std::to_string(server.port()));
  EXPECT_FALSE(requests[5].has_header("Authorization"));
}

TEST(HttpClient, AddressOverrideConnectsAMadeUpNameToTheGivenAddress) {
  FakeHttpServer server;
  server.on("GET", "/page", ScriptedResponse::text(200, "hello"));
  const auto port = static_cast<std::uint16_t>(server.port());
  HttpClientOptions options;
  // The .invalid ending is reserved and does not resolve, so reaching the server proves that the
  // override was used.
  options.address_overrides.push_back({"no-such-host.quenbrix.invalid", port, "127.0.0.1"});
  const std::string url = "http://no-such-host.quenbrix.invalid:" + std::to_string(port) + "/page";
  auto response = client_with(options).send(HttpRequest::get(url));
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(*response->read_all(), "hello");
  // The override changes only where the connection goes; the Host header keeps the name from the
  // URL.
  EXPECT_EQ(server.requests().at(0).header("Host"),
            "no-such-host.quenbrix.invalid:" + std::to_string(port));

  // Without the override the same name does not resolve. The resolver may be slow to say so
  // on a machine without a name server, so the connect timeout must not run out first.
  HttpClientOptions patient;
  patient.connect_timeout = 30s;
  patient.read_timeout = 2s;
  auto unresolved = client_with(patient).send(HttpRequest::get(url));
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error().kind, HttpErrorKind::connect);
}

TEST(HttpClient, UnusableOptionsAreRefusedAndTheFallbackHasDefaults) {
  HttpClientOptions bad;
  bad.read_timeout = 60s;
  // The address must be a numeric one. The error names the host of the entry, so the faulty
  // override can be found among several.
  bad.address_overrides.push_back({"example.com", 443, "not-an-address"});
  auto refused = HttpClient::create(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("example.com"), std::string::npos);

  HttpClientOptions newline_agent;
  // The line break would start a second header line in each request, so the value is refused when
  // the client is created.
  newline_agent.user_agent = "agent\r\nX-Injected: 1";
  EXPECT_FALSE(HttpClient::create(newline_agent).ok());
  HttpClientOptions zero;
  // To libcurl a connect timeout of zero means its own built-in default, not an immediate one, so
  // zero is refused.
  zero.connect_timeout = 0ms;
  EXPECT_FALSE(HttpClient::create(zero).ok());

  // One bad option discards the whole set: the 60 s read timeout was valid by itself, yet the
  // fallback has the default one.
  const HttpClient fallback = HttpClient::create_or_default(bad);
  EXPECT_EQ(fallback.options().connect_timeout, kDefaultConnectTimeout);
  EXPECT_EQ(fallback.options().read_timeout, kDefaultReadTimeout);
  EXPECT_TRUE(fallback.options().address_overrides.empty());
  EXPECT_FALSE(fallback.options().follow_redirects);

  HttpClientOptions good;
  good.read_timeout = 60s;
  EXPECT_EQ(HttpClient::create_or_default(good).options().read_timeout, 60s);
}

TEST(HttpClient, HeaderValueWithAControlCharacterFailsBeforeAnythingIsSent) {
  FakeHttpServer server;
  server.on("GET", "/models", ScriptedResponse::text(200, "[]"));
  // The third value contains a NUL byte, so its length of 17 is given: 13 characters, the NUL and
  // "def". Without it the string would end before the NUL and be a valid value.
  const std::string values[] = {"Bearer sk-abc\ndef", "Bearer sk-abc\r\nX-Evil: 1",
                                std::string("Bearer sk-abc\0def", 17), "Bearer sk-abc\x7f"};
  for (const auto& value : values) {
    auto response =
        quick_client().send(HttpRequest::get(server.url("/models")).header("Authorization", value));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, HttpErrorKind::other);
    // The error names the header but must not repeat its value, which may be a key and could end
    // up in a log.
    EXPECT_NE(response.error().text.find("Authorization"), std::string::npos);
    EXPECT_EQ(response.error().text.find("sk-abc"), std::string::npos) << "value leaked";
  }
  // A tab is allowed in a header value.
  auto tabbed =
      quick_client().send(HttpRequest::get(server.url("/models")).header("X-Note", "a\tb"));
  ASSERT_TRUE(tabbed.ok()) << tabbed.error().text;
  // The tabbed request is the only one to arrive, so the four refused ones never reached the
  // server.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("X-Note"), "a\tb");
}

TEST(HttpClient, DroppingAResponseMidStreamEndsTheTransferPromptly) {
  FakeHttpServer server;
  // 40 s of pieces, far longer than a closed connection takes to be noticed.
  std::vector<std::string> pieces(2000, "data: tick\n\n");
  server.on("GET", "/events", ScriptedResponse::stream(pieces, 20ms));
  server.on("GET", "/after", ScriptedResponse::text(200, "still serving"));
  const HttpClient client = quick_client();
  {
    auto response = client.send(HttpRequest::get(server.url("/events")));
    ASSERT_TRUE(response.ok());
    auto piece = response->next_chunk();
    ASSERT_TRUE(piece.ok());
    ASSERT_TRUE(piece->has_value());
    const auto drop_at = Clock::now();
    // Assigning an error destroys the held response in the middle of its stream, so the time
    // measured is that of tearing down the transfer.
    response = HttpResult<HttpResponse>(HttpError{});
    EXPECT_LT(elapsed_ms(drop_at), 20000);
  }
  // The server notices the closed connection long before its pieces are over.
  EXPECT_TRUE(server.wait_for_finished(1, 20s));
  // The same client is used again, to show that an abandoned transfer does not spoil it for later
  // requests.
  auto after = client.send(HttpRequest::get(server.url("/after")));
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_EQ(*after->read_all(), "still serving");
}

TEST(HttpClient, RaisedCancelFlagEndsAWaitForTheHead) {
  FakeHttpServer server;
  server.on("POST", "/chat", ScriptedResponse::never_answer());
  HttpRequest request = HttpRequest::post(server.url("/chat"), "{}");
  // The flag is shared: the request and the stopping thread each hold a pointer to the same
  // atomic, so raising it reaches a send() already under way.
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread stopper([flag = request.cancel] {
    std::this_thread::sleep_for(150ms);
    flag->store(true);
  });
  const auto start = Clock::now();
  auto response = quick_client(60s).send(request);
  // Joined before the fatal check, since returning with a joinable std::thread would terminate the
  // program.
  stopper.join();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, HttpErrorKind::cancelled);
  // Half the read limit: the flag ended the wait, not the limit.
  EXPECT_LT(elapsed_ms(start), 30000);
}

TEST(HttpClient, OneClientServesRequestsFromSeveralThreadsAtOnce) {
  FakeHttpServer server;
  // Each answer goes on only once all four requests have arrived: served one after another,
  // the first would wait in vain.
  ScriptedResponse answer = ScriptedResponse::stream({"a", "b", "c"}, 0ms);
  // The piece index is ignored; what counts is how many requests the server has seen in all. If
  // fewer than four arrive within the minute, the hook reports false.
  answer.before_piece = [&server](std::size_t) { return server.wait_for_requests(4, 60s); };
  server.on("GET", "/slow", answer);
  // All four threads share this one const client without a lock of their own.
  const HttpClient client = quick_client(60s);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto response = client.send(HttpRequest::get(server.url("/slow")));
      // A failed request just ends its thread; the total below then falls short of four.
      if (!response) {
        return;
      }
      auto body = response->read_all();
      if (body && *body == "abc") {
        ++good;
      }
    });
  }
  // Joining comes before the count is read and before the client and server, which the threads use
  // by reference, go out of scope.
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(good.load(), 4);
}

} // namespace
} // namespace quenbrix::net
