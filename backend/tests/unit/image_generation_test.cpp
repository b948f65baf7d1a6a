/*
 * Runs image generation from the stored settings and keys to its final answer, with a local HTTP
 * server standing in for the providers. A test saves settings and keys, scripts the server's
 * replies, starts a generation and then looks at three things: the answer, the requests the server
 * received and the usage that was recorded. The fixture's wait callback runs the next step at
 * once, so even a job of 80 polls finishes inside the call. Server log, usage and waits build up
 * over a test, so tests with several generations clear them or compare counts before and after.
 * The last test stands apart and checks the values the program itself starts with.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <tuple>
#include <vector>

#include "images/image_generation.h"
#include "images/outside_address.h"
#include "secrets/secrets.h"
#include "settings/app_settings.h"
#include "support/fake_http_server.h"
#include "support/fake_image_provider.h"
#include "support/memory_secrets.h"
#include "support/test_app.h"
#include "text/base64.h"
#include "json/json_writer.h"

namespace quenbrix::images {
namespace {

using testing::blocks_all_but_test_loopback;
using testing::FakeHttpServer;
using testing::json_reply;
using testing::MemorySecrets;
using testing::RecordedRequest;
using testing::reply;
using testing::Responder;
using testing::ScriptedResponse;
using testing::TestApp;

// The length is given because the bytes contain a zero: built from the literal alone, the string
// would end after 8 bytes instead of 11.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\x01\x02", 11);

// Owns its strings, because the usage callback is handed string views that need not outlive the
// call.
struct UsageRecord {
  std::string provider;
  std::string price_key;
  std::uint64_t count = 0;
  // Lets a test compare the whole usage vector at once, which checks the number and order of the
  // records as well as their content.
  bool operator==(const UsageRecord&) const = default;
};

class ImageGeneration : public ::testing::Test {
protected:
  // Gives each of the three providers a working answer, so a test replaces just the route it is
  // about. A later on() for the same method and path takes the place of the one set here.
  ImageGeneration() {
    // Black Forest Labs: a job that is ready at the first poll, unless a test says otherwise.
    server.on("POST", "/v1/flux-pro-1.1", json_reply(polling_answer()));
    server.on("GET", "/poll", json_reply(ready_answer()));
    server.on("GET", "/sample.png", reply(200, kPng, "image/png"));
    server.on("POST", "/api/text2image", reply(200, kPng, "image/png"));
    server.on("POST", "/custom/gen", json_reply(R"({"data":[{"b64_json":"QUJD"}]})"));
  }

  // The address leads back to the same fake server, with a query that lets a test check that the
  // polling address is used as given.
  std::string polling_answer() const {
    return R"({"id":"job-1","polling_url":")" + server.url("/poll?id=job-1") + "\"}";
  }
  std::string ready_answer() const {
    return R"({"status":"Ready","result":{"sample":")" + server.url("/sample.png") + "\"}}";
  }

  // Builds services that point at the fake server. The callbacks capture this fixture, so the
  // returned object must not be used after the test ends.
  ImageServices services() {
    ImageServices s;
    // The model name is appended as a further path segment, so the default model is posted to
    // /v1/flux-pro-1.1.
    s.bfl_base = server.url("/v1");
    s.ovh_url = server.url("/api/text2image");
    // The wait is only recorded: the next poll runs at once.
    s.after = [this](std::chrono::milliseconds delay, std::function<void()> next) {
      {
        // The lock covers just the push. next() can come back to this callback or reach
        // record_usage before it returns, and both lock the same mutex, which one thread can't
        // lock twice.
        std::lock_guard lock(mutex);
        waits.push_back(delay);
      }
      // Runs after the wait is recorded and before the poll that follows it, so a test can cancel
      // at an exact point. Numbers start at 1.
      if (during_wait) {
        during_wait(waits.size());
      }
      next();
    };
    // The local server speaks plain http on loopback.
    s.outside_addresses.allow_http = true;
    s.outside_addresses.is_blocked = &blocks_all_but_test_loopback;
    s.record_usage = [this](std::string_view provider, std::string_view price_key,
                            std::uint64_t count) {
      std::lock_guard lock(mutex);
      usage.push_back({std::string(provider), std::string(price_key), count});
    };
    return s;
  }

  // Saves a fresh AppSettings, so a field left out here is reset rather than kept from an earlier
  // call. ASSERT_TRUE needs a void function and leaves this helper only; the test itself goes on
  // after a failed save.
  void settings(std::string provider, std::string url = "", std::string bfl_model = "",
                std::string image_model = "") {
    AppSettings s;
    s.image_provider = std::move(provider);
    s.image_url = std::move(url);
    s.bfl_model = std::move(bfl_model);
    s.image_model = std::move(image_model);
    ASSERT_TRUE(save_settings(app, s));
  }
  static Secrets stored_keys(std::string bfl, std::string ovh, std::string token) {
    Secrets s;
    s.bfl_key = std::move(bfl);
    s.ovh_key = std::move(ovh);
    s.image_token = std::move(token);
    return s;
  }
  // Replaces all three keys together: an empty argument wipes what an earlier call stored.
  void keys(std::string bfl, std::string ovh, std::string token) {
    ASSERT_TRUE(save_secrets(stored_keys(std::move(bfl), std::move(ovh), std::move(token))));
  }

  Result<GeneratedImage> generate(const std::string& prompt = "a red fox",
                                  std::optional<std::string> request_id = std::nullopt) {
    return generate_with(services(), prompt, request_id);
  }
  // The generation's answer, which these services give before it returns.
  Result<GeneratedImage> generate_with(const ImageServices& s, const std::string& prompt = "p",
                                       std::optional<std::string> request_id = std::nullopt) {
    // Stays empty until the callback runs, which tells a missing answer from a failed one. The
    // callback holds a reference to this local, so it has to run before this function returns; the
    // immediate waits see to that.
    std::optional<Result<GeneratedImage>> answer;
    run_image_generation(app, cancellations, prompt, request_id, s,
                         [&answer](Result<GeneratedImage> given) {
                           EXPECT_FALSE(answer.has_value()) << "answered twice";
                           answer = std::move(given);
                         });
    EXPECT_TRUE(answer.has_value()) << "no answer";
    return answer ? std::move(*answer) : Result<GeneratedImage>(fail("<no answer>"));
  }
  // Folds success and failure into one string, so a single comparison covers the label and image
  // or the error text.
  std::string outcome(const Result<GeneratedImage>& result) {
    return result ? result->model + " | " + result->image : "error: " + result.error();
  }
  // Matches the path without its query, so a request for /poll?id=job-1 is found under /poll. The
  // server's log covers the whole test, including generations that ran earlier in it.
  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& request : server.requests()) {
      if (request.path == path) {
        found.push_back(request);
      }
    }
    return found;
  }

  // Members are built in this order and destroyed in reverse, so the in-memory secrets are in
  // place before the app and outlast it. The server also exists by the time the constructor body
  // asks for its addresses.
  MemorySecrets secrets;
  TestApp app;
  Cancellations cancellations;
  FakeHttpServer server;
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> waits;
  // Empty unless a test sets it. It receives the count of waits so far, the current one included.
  std::function<void(std::size_t wait_number)> during_wait;
  std::vector<UsageRecord> usage;
};

// Must stay below kPng: globals in one source file are initialized in the order of their
// definition, and this one reads the other.
const std::string kPngUrl = "data:image/png;base64," + text::base64_encode(kPng);

// An empty provider means custom when an endpoint is set and OVHcloud when not. Otherwise the
// trimmed text must match ovh or custom in lower case, and whatever else is stored, such as OVH or
// flux-dev, goes to Black Forest Labs. Trimming also removes a no-break space.
TEST_F(ImageGeneration, TheProviderFollowsTheTrimmedSettingExactly) {
  keys("K-bfl", "K-ovh", "");
  struct Case {
    std::string provider;
    bool url_set;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"", false, "OVHcloud \xC2\xB7 SDXL"},
      {"", true, "Custom endpoint"},
      {" ovh\t", false, "OVHcloud \xC2\xB7 SDXL"},
      {"ovh", true, "OVHcloud \xC2\xB7 SDXL"},
      {"custom", true, "Custom endpoint"},
      {"\u00A0custom ", true, "Custom endpoint"},
      {"OVH", false, "Black Forest Labs \xC2\xB7 flux-pro-1.1"},
      {"Custom", true, "Black Forest Labs \xC2\xB7 flux-pro-1.1"},
      {"bfl", true, "Black Forest Labs \xC2\xB7 flux-pro-1.1"},
      {"flux-dev", false, "Black Forest Labs \xC2\xB7 flux-pro-1.1"},
  };
  for (const Case& c : cases) {
    // The endpoint is padded to show that it is trimmed before use. In the unset case a single
    // blank is stored, which has to count as no endpoint.
    settings(c.provider, c.url_set ? "  " + server.url("/custom/gen") + " " : " ");
    const Result<GeneratedImage> result = generate();
    ASSERT_TRUE(result) << "provider '" << c.provider << "': " << result.error();
    EXPECT_EQ(result->model, c.label) << "provider '" << c.provider << "'";
  }
}

TEST_F(ImageGeneration, BlackForestLabsSubmitsPollsAndDownloadsTheSample) {
  keys("  K-bfl\n", "", "");
  settings("bfl");
  // The counter sits behind a shared pointer so that the lambda, whose captures are const, can
  // still advance it and copies of it share one count. Polls 1 and 2 answer Pending and poll 3
  // answers Ready.
  server.on("GET", "/poll", [this, polls = std::make_shared<int>(0)](const RecordedRequest&) {
    return ++*polls < 3 ? json_reply(R"({"status":"Pending"})") : json_reply(ready_answer());
  });

  const Result<GeneratedImage> result = generate(" a red fox\n");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->image, kPngUrl);
  EXPECT_EQ(result->model, "Black Forest Labs \xC2\xB7 flux-pro-1.1");
  // Pins the JSON form of the result: exactly the two fields image and model.
  EXPECT_EQ(json::write_compact(json::encode(*result)),
            "{\"image\":\"" + kPngUrl +
                "\",\"model\":\"Black Forest Labs \xC2\xB7 flux-pro-1.1\"}");

  const auto submits = requests_to("/v1/flux-pro-1.1");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].method, "POST");
  // The prompt goes out with its leading blank and line break intact, while the stored key, padded
  // in the same way, is sent trimmed.
  EXPECT_EQ(submits[0].body, R"({"height":1024,"prompt":" a red fox\n","width":1024})");
  EXPECT_EQ(submits[0].header("x-key"), "K-bfl");
  EXPECT_EQ(submits[0].header("Accept"), "application/json");
  EXPECT_EQ(submits[0].header("Content-Type"), "application/json");

  const auto polls = requests_to("/poll");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].target, "/poll?id=job-1");
  EXPECT_EQ(polls[0].header("x-key"), "K-bfl");
  EXPECT_EQ(polls[0].header("Accept"), "application/json");
  EXPECT_EQ(polls[0].body, "");
  // Three polls go with three waits, so a wait comes before each poll, the first one included.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1500)));

  const auto downloads = requests_to("/sample.png");
  ASSERT_EQ(downloads.size(), 1u);
  // The key goes to the submit and polling addresses but not along with the image download.
  EXPECT_FALSE(downloads[0].has_header("x-key"));
  EXPECT_FALSE(downloads[0].has_header("Authorization"));
  EXPECT_EQ(usage, (std::vector<UsageRecord>{{"bfl", "flux-pro-1.1", 1}}));
}

// The one trimmed setting is used in three places: flux-dev is the last path segment of the
// submit, the price key of the usage record and the end of the label.
TEST_F(ImageGeneration, TheTrimmedBlackForestLabsModelNamesThePathThePriceAndTheLabel) {
  keys("K-bfl", "", "");
  settings("bfl", "", "  flux-dev ");
  server.on("POST", "/v1/flux-dev", json_reply(polling_answer()));
  const Result<GeneratedImage> result = generate();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->model, "Black Forest Labs \xC2\xB7 flux-dev");
  EXPECT_EQ(requests_to("/v1/flux-dev").size(), 1u);
  EXPECT_EQ(usage, (std::vector<UsageRecord>{{"bfl", "flux-dev", 1}}));
}

// Each poll answers the next script entry; the last one repeats.
Responder poll_script(std::vector<ScriptedResponse> script) {
  // Shared by the copies of the returned callable, so the script moves on no matter which copy the
  // server calls.
  auto next = std::make_shared<std::size_t>(0);
  return [script = std::move(script), next](const RecordedRequest&) {
    // Stays on the last entry once the script runs out: with two entries the calls read index 0,
    // 1, 1 and so on. The script needs at least one entry, because size() - 1 would wrap around
    // for an empty one.
    const std::size_t index = std::min(*next, script.size() - 1);
    ++*next;
    return script[index];
  };
}

// Separates what ends a job at once from what it rides out. A refused submit, a moderation or
// error status and a Ready without a usable sample are final, while a failed poll or an unknown
// status leads to another poll.
TEST_F(ImageGeneration, BlackForestLabsFailuresEndWithTheirTextsAndRecordNothing) {
  keys("K-bfl", "", "");
  settings("bfl");
  const ScriptedResponse unavailable = reply(503, "busy", "text/plain");
  const ScriptedResponse pending = json_reply(R"({"status":"Pending"})");
  const ScriptedResponse ready = json_reply(ready_answer());
  struct Case {
    std::string name;
    ScriptedResponse submit;
    // Played through poll_script, so a single Pending entry is enough to answer all 80 polls of
    // the case that never finishes.
    std::vector<ScriptedResponse> polls;
    std::string expected; // "ok" for a success
    // Requests that reach /poll during this case; 0 means that the job ended at the submit.
    std::size_t poll_count;
  };
  // Just the fixed start of the message. The parser's own detail follows it, which is why failures
  // are compared by prefix below.
  const std::string decode_text = "error decoding response body: ";
  const std::string decode = "error: " + decode_text;
  // The fifth failed poll in a row ends the job, and a readable answer resets the count: 4
  // failures, Pending, 4 failures and Ready make 10 polls and still succeed. Without a final
  // status the job gives up after 80 polls. Status names are case-sensitive, so "ready" is just
  // another unknown status.
  const std::vector<Case> cases = {
      {"submit refused",
       reply(402, "no credits left", "text/plain"),
       {ready},
       "error: Black Forest Labs returned 402 Payment Required: no credits left",
       0},
      {"unknown submit status",
       reply(599, "", "text/plain"),
       {ready},
       "error: Black Forest Labs returned 599 <unknown status code>: ",
       0},
      {"no polling url",
       json_reply(R"({"id":"job-1"})"),
       {ready},
       "error: Black Forest Labs: no polling_url in response",
       0},
      {"polling url not a string",
       json_reply(R"({"polling_url":7})"),
       {ready},
       "error: Black Forest Labs: no polling_url in response",
       0},
      {"submit answer not JSON", reply(200, "<html>", "text/html"), {ready}, decode, 0},
      {"four failed polls are survived",
       json_reply(polling_answer()),
       {unavailable, unavailable, unavailable, unavailable, ready},
       "ok",
       5},
      {"failures must be in a row",
       json_reply(polling_answer()),
       {unavailable, unavailable, unavailable, unavailable, pending, unavailable, unavailable,
        unavailable, unavailable, ready},
       "ok",
       10},
      {"five failed polls",
       json_reply(polling_answer()),
       {unavailable},
       "error: Black Forest Labs: polling kept failing (poll returned 503 Service Unavailable)",
       5},
      {"polls that are not JSON",
       json_reply(polling_answer()),
       {reply(200, "not json", "application/json")},
       "error: Black Forest Labs: polling kept failing (" + decode_text,
       5},
      {"never final",
       json_reply(polling_answer()),
       {pending},
       "error: Black Forest Labs: timed out waiting for the image",
       80},
      {"unknown status and no status keep polling",
       json_reply(polling_answer()),
       {json_reply(R"({"status":"Queued"})"), json_reply(R"({"progress":0.5})"),
        json_reply(R"({"status":7})"), json_reply(R"({"status":"ready"})")},
       "error: Black Forest Labs: timed out waiting for the image",
       80},
      {"error",
       json_reply(polling_answer()),
       {json_reply(R"({"status":"Error"})")},
       "error: Black Forest Labs: Error",
       1},
      {"request moderated",
       json_reply(polling_answer()),
       {pending, json_reply(R"({"status":"Request Moderated"})")},
       "error: Black Forest Labs: Request Moderated",
       2},
      {"content moderated",
       json_reply(polling_answer()),
       {json_reply(R"({"status":"Content Moderated","details":{}})")},
       "error: Black Forest Labs: Content Moderated",
       1},
      {"ready without a result",
       json_reply(polling_answer()),
       {json_reply(R"({"status":"Ready"})")},
       "error: Black Forest Labs: no image in result",
       1},
      {"ready with a sample that is not text",
       json_reply(polling_answer()),
       {json_reply(R"({"status":"Ready","result":{"sample":["x"]}})")},
       "error: Black Forest Labs: no image in result",
       1},
      {"sample missing on the server",
       json_reply(polling_answer()),
       {json_reply(R"({"status":"Ready","result":{"sample":")" + server.url("/gone.png") + "\"}}")},
       "error: could not fetch generated image (404 Not Found)",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Usage must start empty for each case, or the record of an earlier success would make a later
    // failure look as if it had been counted.
    usage.clear();
    waits.clear();
    // The server's log is not cleared between cases, so the polls of this case are the difference
    // to this count.
    const std::size_t polls_before = requests_to("/poll").size();
    server.on("POST", "/v1/flux-pro-1.1", c.submit);
    server.on("GET", "/poll", poll_script(c.polls));
    const std::string got = outcome(generate());
    if (c.expected == "ok") {
      EXPECT_EQ(got, "Black Forest Labs \xC2\xB7 flux-pro-1.1 | " + kPngUrl);
      EXPECT_EQ(usage.size(), 1u);
    } else {
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
      EXPECT_TRUE(usage.empty());
    }
    EXPECT_EQ(requests_to("/poll").size() - polls_before, c.poll_count);
  }
}

// A look-up that fails counts toward the same limit of five failures in a row as a bad poll reply.
// An address that resolves but is not allowed ends the job at once.
TEST_F(ImageGeneration, APollingHostThatDoesNotResolveIsAFailedPollLikeAnyOther) {
  keys("K-bfl", "", "");
  settings("bfl");
  server.on("POST", "/v1/flux-pro-1.1",
            json_reply(R"({"polling_url":"http://poll.invalid:)" + std::to_string(server.port()) +
                       "/poll\"}"));
  const ScriptedResponse pending = json_reply(R"({"status":"Pending"})");
  const ScriptedResponse ready = json_reply(ready_answer());
  struct Case {
    std::string name;
    // What each look-up of the polling host finds, in turn; the last one repeats.
    std::vector<std::string> lookups;
    std::vector<ScriptedResponse> polls;
    std::string expected;
    // Requests that arrived at the server. A cycle whose look-up fails sends none, so this can be
    // lower than cycles.
    std::size_t polls_sent;
    // Counted by the recorded waits, one for each cycle whether or not its look-up succeeded.
    std::size_t cycles;
  };
  const std::vector<Case> cases = {
      {"never found",
       {""},
       {ready},
       "error: Black Forest Labs: polling kept failing (could not resolve the host)",
       0,
       5},
      {"found at the fifth look-up", {"", "", "", "", "127.0.0.1"}, {ready}, "ok", 1, 5},
      {"found, lost, found again", {"127.0.0.1", "", "127.0.0.1"}, {pending, ready}, "ok", 2, 3},
      {"found on the local network",
       {"", "10.0.0.1"},
       {ready},
       "error: Black Forest Labs: refused the polling address (local and private addresses "
       "can't be fetched)",
       0,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usage.clear();
    waits.clear();
    server.on("GET", "/poll", poll_script(c.polls));
    const std::size_t polls_before = requests_to("/poll").size();
    ImageServices s = services();
    // Counts look-ups across copies of the resolver. A new counter for each case starts its list
    // from the beginning.
    auto lookup = std::make_shared<std::size_t>(0);
    s.outside_addresses.resolve =
        [&c, lookup](const std::string& host,
                     std::uint16_t port) -> Result<std::vector<tools::SocketAddress>> {
      // Also shows that the image download doesn't come through this resolver, since its host
      // would differ.
      EXPECT_EQ(host, "poll.invalid");
      const std::string& found = c.lookups[std::min(*lookup, c.lookups.size() - 1)];
      ++*lookup;
      // An empty entry plays a failed look-up. The text given here doesn't reach the user: the
      // expected error has its own wording, "could not resolve the host".
      if (found.empty()) {
        return fail("no such host");
      }
      return std::vector<tools::SocketAddress>{{*tools::parse_ip_address(found), port}};
    };
    const std::string got = outcome(generate_with(s));
    if (c.expected == "ok") {
      EXPECT_EQ(got, "Black Forest Labs \xC2\xB7 flux-pro-1.1 | " + kPngUrl);
      EXPECT_EQ(usage.size(), 1u);
    } else {
      EXPECT_EQ(got, c.expected);
      EXPECT_TRUE(usage.empty());
    }
    EXPECT_EQ(requests_to("/poll").size() - polls_before, c.polls_sent);
    EXPECT_EQ(waits.size(), c.cycles);
  }
}

TEST_F(ImageGeneration, ARequestThatCannotReachTheServerGivesTheClientsText) {
  keys("K-bfl", "K-ovh", "");
  settings("ovh");
  ImageServices s = services();
  s.ovh_url = "http://127.0.0.1:" + std::to_string(testing::closed_local_port()) + "/x";
  const net::HttpClient client;
  // Sends to the same closed port directly to get the expected text from the client itself, so the
  // test needs no fixed wording for a connection error.
  const auto direct = client.send(net::HttpRequest::post(s.ovh_url, "{}"));
  ASSERT_FALSE(direct);
  const Result<GeneratedImage> result = generate_with(s);
  ASSERT_FALSE(result);
  // The client's text names the milliseconds it took; the rest must be the same.
  const std::regex elapsed("after [0-9]+ ms");
  EXPECT_EQ(std::regex_replace(result.error(), elapsed, "after N ms"),
            std::regex_replace(direct.error().text, elapsed, "after N ms"));
  EXPECT_TRUE(usage.empty());
}

// The key is trimmed and sent as a bearer token, and the quotes in the prompt are escaped in the
// JSON body. The reply is raw image bytes, so the media type in the data URL has to come from the
// Content-Type header.
TEST_F(ImageGeneration, OvhcloudSendsTheBearerKeyAndLabelsTheBytesByContentType) {
  keys("", " K-ovh ", "");
  settings("ovh");
  const Result<GeneratedImage> first = generate("\"quoted\" prompt");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->image, kPngUrl);
  EXPECT_EQ(first->model, "OVHcloud \xC2\xB7 SDXL");
  const auto sent = requests_to("/api/text2image");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"prompt":"\"quoted\" prompt"})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer K-ovh");
  EXPECT_EQ(sent[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(usage, (std::vector<UsageRecord>{{"ovh", "ovh-sdxl", 1}}));

  // A header is kept whole, parameters included, if it starts with lower-case image/ and is
  // printable ASCII. Otherwise image/jpeg is used, also for IMAGE/PNG and for an empty header. The
  // two bytes "AB" encode to QUI=.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"image/png", "image/png"},
      {"image/webp; quality=90", "image/webp; quality=90"},
      {"application/octet-stream", "image/jpeg"},
      {"IMAGE/PNG", "image/jpeg"},
      {"", "image/jpeg"},
      {"image/p\xC3\xA9g", "image/jpeg"},
  };
  for (const auto& [content_type, media_type] : types) {
    server.on("POST", "/api/text2image", reply(200, "AB", content_type));
    EXPECT_EQ(outcome(generate()), "OVHcloud \xC2\xB7 SDXL | data:" + media_type + ";base64,QUI=")
        << content_type;
  }

  // A failure shows the status with its reason phrase, followed by the body the provider sent.
  server.on("POST", "/api/text2image", reply(429, "slow down", "text/plain"));
  EXPECT_EQ(outcome(generate()), "error: OVHcloud returned 429 Too Many Requests: slow down");
}

// Error texts quote the provider's body, so a key repeated there would reach the user. Each
// occurrence has to be replaced, not just the first, and the word Bearer in front of it stays.
TEST_F(ImageGeneration, AProvidersFailureTextNeverCarriesTheKeyItWasSent) {
  // Each provider answers with a body that repeats the credential it was sent.
  const auto echo = [](int status) {
    return [status](const RecordedRequest& request) {
      // Black Forest Labs gets its key in x-key and the other two in Authorization, so one handler
      // serves all three routes.
      const std::string sent =
          request.has_header("x-key") ? request.header("x-key") : request.header("Authorization");
      return reply(status, R"({"error":"bad credential )" + sent + R"( (again: )" + sent + ")\"}",
                   "application/json");
    };
  };
  server.on("POST", "/v1/flux-pro-1.1", echo(403));
  server.on("POST", "/api/text2image", echo(401));
  server.on("POST", "/custom/gen", echo(400));
  // The stored keys are padded but sent trimmed, so the replacement has to look for the trimmed
  // form; the padded one would not match the text that comes back.
  keys(" bfl-SECRET-1 ", " ovh-SECRET-2 ", " tok-SECRET-3 ");
  const struct {
    std::string provider;
    std::string expected;
  } cases[] = {
      {"bfl", "error: Black Forest Labs returned 403 Forbidden: {\"error\":\"bad credential "
              "[redacted] (again: [redacted])\"}"},
      {"ovh", "error: OVHcloud returned 401 Unauthorized: {\"error\":\"bad credential Bearer "
              "[redacted] (again: Bearer [redacted])\"}"},
      {"custom", "error: Image endpoint returned 400 Bad Request: {\"error\":\"bad credential "
                 "Bearer [redacted] (again: Bearer [redacted])\"}"},
  };
  for (const auto& c : cases) {
    settings(c.provider, c.provider == "custom" ? server.url("/custom/gen") : "");
    EXPECT_EQ(outcome(generate()), c.expected) << c.provider;
  }
  EXPECT_TRUE(usage.empty());
}

// With the last argument false, a printable header is taken as it is, even text/plain with a tab
// in it. A control character such as 0x7F brings in the fallback. Missing and empty differ: no
// header gives the fallback, an empty one stays empty.
TEST_F(ImageGeneration, MediaTypesOfDownloadsFallBackWhenTheHeaderIsMissingOrNotPrintable) {
  EXPECT_EQ(media_type_of(std::nullopt, "image/png", false), "image/png");
  EXPECT_EQ(media_type_of(std::nullopt, "image/jpeg", true), "image/jpeg");
  EXPECT_EQ(media_type_of("text/plain\tx", "image/png", false), "text/plain\tx");
  EXPECT_EQ(media_type_of("a\x7F", "image/png", false), "image/png");
  EXPECT_EQ(media_type_of("", "image/png", false), "");
}

// The model appears in both the request body and the label, so the two requests differ by that
// field and by the Authorization header.
TEST_F(ImageGeneration, TheCustomRequestCarriesTheTrimmedModelAndTokenOnlyWhenSet) {
  keys("", "", "  T-1 ");
  settings("custom", server.url("/custom/gen"), "", " sdxl-turbo ");
  const Result<GeneratedImage> with_model = generate("p");
  ASSERT_TRUE(with_model) << with_model.error();
  EXPECT_EQ(with_model->model, "Custom \xC2\xB7 sdxl-turbo");
  EXPECT_EQ(with_model->image, "data:image/png;base64,QUJD");

  // Blank values count as unset: the model field is left out of the body instead of being sent
  // empty, no Authorization header goes out, and the label falls back to "Custom endpoint".
  keys("", "", " ");
  settings("custom", server.url("/custom/gen"), "", " \t");
  const Result<GeneratedImage> without_model = generate("p");
  ASSERT_TRUE(without_model) << without_model.error();
  EXPECT_EQ(without_model->model, "Custom endpoint");

  const auto sent = requests_to("/custom/gen");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[0].body,
      R"({"model":"sdxl-turbo","n":1,"prompt":"p","response_format":"b64_json","size":"1024x1024"})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer T-1");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].body,
            R"({"n":1,"prompt":"p","response_format":"b64_json","size":"1024x1024"})");
  EXPECT_FALSE(sent[1].has_header("Authorization"));
  // The price key is "custom" with or without a model name, unlike Black Forest Labs, where the
  // model is the price key.
  EXPECT_EQ(usage, (std::vector<UsageRecord>{{"custom", "custom", 1}, {"custom", "custom", 1}}));
}

// A token is optional for a custom endpoint, so a store that can't be read must not block the
// request. Where a key is required, the same failure is reported as a missing key and not as a
// store error.
TEST_F(ImageGeneration, AnUnreadableTokenIsTreatedAsNone) {
  keys("", "", "T-1");
  settings("custom", server.url("/custom/gen"));
  install_credential_store(nullptr);
  auto failing = std::make_shared<MemoryCredentialStore>();
  failing->fail(MemoryCredentialStore::Op::read, {CredentialErrorKind::platform_failure, "locked"});
  install_credential_store(failing);
  // Confirms that reading really fails at this point; otherwise the checks below would prove
  // nothing about an unreadable store.
  ASSERT_FALSE(load_secrets());
  const Result<GeneratedImage> result = generate();
  ASSERT_TRUE(result) << result.error();
  // T-1 was saved at the start of the test, so the absent header comes from the failed read.
  EXPECT_FALSE(requests_to("/custom/gen").at(0).has_header("Authorization"));

  settings("ovh");
  EXPECT_EQ(outcome(generate()),
            "error: No OVHcloud API key set — add one in Settings → Image generation.");
  settings("bfl");
  EXPECT_EQ(outcome(generate()),
            "error: No Black Forest Labs API key set — add one in Settings → Image generation.");
  install_credential_store(nullptr);
}

// Candidates are tried in a fixed order: b64_json and then url of the first data entry, the first
// entry of images, and last image. The first one that is a string decides, even when it is empty
// or leads to an error.
TEST_F(ImageGeneration, TheFirstCandidateOfACustomReplyDecidesWhatThePageGets) {
  settings("custom", server.url("/custom/gen"));
  server.on("GET", "/made.webp", reply(200, "XYZ", "image/webp"));
  server.on("GET", "/blank-type", reply(200, "XYZ", ""));
  const std::string made = server.url("/made.webp");
  // In the sixth case images starts with a number, so image is used and the second entry of images
  // is not tried. For images and image, text starting with data: is passed on as it is, text
  // starting with http is fetched, and the rest is taken as base64 of a PNG. So "http" fails as an
  // address, while "htt" and "data" are wrapped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"data":[{"b64_json":"QUJD","url":"http://x"}]})", "data:image/png;base64,QUJD"},
      {R"({"data":[{"b64_json":"","url":")" + made + "\"}]}", "data:image/png;base64,"},
      {R"({"data":[{"url":")" + made + "\"}],\"image\":\"QUJD\"}", "data:image/webp;base64,WFla"},
      {R"({"data":[{"url":")" + server.url("/blank-type") + "\"}]}", "data:;base64,WFla"},
      {R"({"data":[{"b64_json":7}],"images":["data:image/gif;base64,R0lG"]})",
       "data:image/gif;base64,R0lG"},
      {R"({"data":[],"images":[3,"Zm9v"],"image":"YmFy"})", "data:image/png;base64,YmFy"},
      {R"({"images":["data:"]})", "data:"},
      {R"({"images":["data"]})", "data:image/png;base64,data"},
      {R"({"image":"http"})", "Image endpoint: refused the image address (invalid URL)"},
      {R"({"image":"htt"})", "data:image/png;base64,htt"},
      {R"({"data":{"b64_json":"QUJD"}})", "Image endpoint returned an unrecognized response."},
      {R"({"data":[],"images":[],"image":null})",
       "Image endpoint returned an unrecognized response."},
      {R"(["QUJD"])", "Image endpoint returned an unrecognized response."},
      {R"({"images":"QUJD"})", "Image endpoint returned an unrecognized response."},
  };
  for (const auto& [body, expected] : cases) {
    server.on("POST", "/custom/gen", json_reply(body));
    const Result<GeneratedImage> result = generate();
    // Compares the image on success and the error text on failure, so one table can hold both
    // kinds of result.
    EXPECT_EQ(result ? result->image : result.error(), expected) << body;
  }

  server.on("POST", "/custom/gen",
            json_reply(R"({"data":[{"url":")" + server.url("/missing") + "\"}]}"));
  EXPECT_EQ(outcome(generate()), "error: could not fetch generated image (404 Not Found)");
  server.on("POST", "/custom/gen", reply(500, "it broke", "text/plain"));
  EXPECT_EQ(outcome(generate()),
            "error: Image endpoint returned 500 Internal Server Error: it broke");
  server.on("POST", "/custom/gen", reply(200, "{", "application/json"));
  EXPECT_TRUE(outcome(generate()).starts_with("error: error decoding response body: "));
}

// Blank keys count as missing, also when the blank is an ideographic space. An empty provider
// without an endpoint means OVHcloud, so a Black Forest Labs key doesn't help there, and a token
// alone doesn't replace the endpoint.
TEST_F(ImageGeneration, MissingKeysAndEndpointFailBeforeAnyRequest) {
  const std::vector<std::tuple<std::string, std::string, Secrets, std::string>> cases = {
      {"bfl", "", stored_keys("", "", ""),
       "No Black Forest Labs API key set — add one in Settings → Image generation."},
      {"bfl", "", stored_keys(" \n", "", ""),
       "No Black Forest Labs API key set — add one in Settings → Image generation."},
      {"", "", stored_keys("K", "", ""),
       "No OVHcloud API key set — add one in Settings → Image generation."},
      {"ovh", "", stored_keys("", "\u3000", ""),
       "No OVHcloud API key set — add one in Settings → Image generation."},
      {"custom", "  ", stored_keys("", "", "T"),
       "No image endpoint set — add one in Settings → Image generation."},
  };
  for (const auto& [provider, url, stored, expected] : cases) {
    settings(provider, url);
    ASSERT_TRUE(save_secrets(stored));
    EXPECT_EQ(outcome(generate()), "error: " + expected) << provider;
  }
  // Checked once after all cases, so not one of them may have sent anything.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(usage.empty());
}

// Settings are loaded before the request id is registered, so a failure to load them must leave
// the cancellations as they were.
TEST_F(ImageGeneration, UnreadableSettingsFailWithTheLoadersTextAndRegisterNothing) {
  // A number where the provider's text belongs makes the whole settings file fail to load.
  testing::write_file(app.data_dir() / "settings.json", "{\"image_provider\": 5}");
  const Result<AppSettings> loaded = load_settings(app);
  ASSERT_FALSE(loaded);
  // An entry the call never registered is not removed by it either.
  cancel_request(cancellations, "req-1");
  EXPECT_EQ(outcome(generate("p", "req-1")), "error: " + loaded.error());
  EXPECT_TRUE(cancellations.contains("req-1"));
}

// The stop is looked at when a polling cycle begins, ahead of its wait. The submit comes before
// the first cycle and so still goes out, but no wait, poll or usage record follows.
TEST_F(ImageGeneration, AStopBeforeBlackForestLabsStartsStillSubmitsAndEndsAtTheFirstCycle) {
  keys("K-bfl", "", "");
  settings("bfl");
  // Cancelling an id that is not registered yet leaves an entry behind, and the generation started
  // later under that id finds it.
  cancel_request(cancellations, "req-1");
  EXPECT_EQ(outcome(generate("p", "req-1")), "error: Stopped.");
  EXPECT_EQ(requests_to("/v1/flux-pro-1.1").size(), 1u);
  EXPECT_TRUE(requests_to("/poll").empty());
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(usage.empty());
  EXPECT_FALSE(cancellations.contains("req-1"));
}

// The stop set during wait 2 doesn't hold back poll 2, which follows that wait directly. The check
// at the start of cycle 3 sees it, so the server gets two polls and there is no third wait.
TEST_F(ImageGeneration, AStopDuringPollingIsSeenAtTheNextCycleAndTheEntryIsRemoved) {
  keys("K-bfl", "", "");
  settings("bfl");
  server.on("GET", "/poll", json_reply(R"({"status":"Pending"})"));
  std::vector<bool> registered;
  during_wait = [&](std::size_t number) {
    registered.push_back(cancellations.contains("req-1"));
    if (number == 2) {
      cancel_request(cancellations, "req-1");
    }
  };
  EXPECT_EQ(outcome(generate("p", "req-1")), "error: Stopped.");
  EXPECT_EQ(requests_to("/poll").size(), 2u);
  EXPECT_EQ(registered, (std::vector<bool>{true, true}));
  EXPECT_FALSE(cancellations.contains("req-1"));
  // The size is checked as well as the id, so no entry under another name is left behind either.
  EXPECT_EQ(cancellations.size(), 0u);
  EXPECT_TRUE(usage.empty());
}

// The handler cancels while it is giving the Ready answer. There is no check between that answer
// and the download, so the finished image is still delivered and its usage recorded.
TEST_F(ImageGeneration, AReadyStatusIsDownloadedEvenWhenAStopArrivesAfterIt) {
  keys("K-bfl", "", "");
  settings("bfl");
  server.on("GET", "/poll", [this](const RecordedRequest&) {
    cancel_request(cancellations, "req-1");
    return json_reply(ready_answer());
  });
  EXPECT_EQ(outcome(generate("p", "req-1")),
            "Black Forest Labs \xC2\xB7 flux-pro-1.1 | " + kPngUrl);
  EXPECT_EQ(usage.size(), 1u);
}

// The first wait sees 0 entries because a generation without an id registers none. Cancelling
// "unrelated" then adds one, which the second wait counts, and the job still runs to its end.
TEST_F(ImageGeneration, WithoutARequestIdNothingIsRegisteredAndNothingStops) {
  keys("K-bfl", "", "");
  settings("bfl");
  server.on("GET", "/poll",
            poll_script({json_reply(R"({"status":"Pending"})"), json_reply(ready_answer())}));
  std::vector<std::size_t> sizes;
  during_wait = [&](std::size_t) {
    sizes.push_back(cancellations.size());
    cancel_request(cancellations, "unrelated");
  };
  EXPECT_TRUE(generate("p"));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 1}));
}

// OVHcloud has no polling cycle, so its one check comes before the request. A custom endpoint
// ignores the stop and delivers its image, yet the entry is removed at the end in both cases.
TEST_F(ImageGeneration, OvhcloudStopsBeforeItsRequestAndACustomEndpointNeverStops) {
  keys("", "K-ovh", "");
  settings("ovh");
  cancel_request(cancellations, "req-1");
  EXPECT_EQ(outcome(generate("p", "req-1")), "error: Stopped.");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(cancellations.contains("req-1"));

  settings("custom", server.url("/custom/gen"));
  cancel_request(cancellations, "req-2");
  EXPECT_EQ(outcome(generate("p", "req-2")), "Custom endpoint | data:image/png;base64,QUJD");
  EXPECT_FALSE(cancellations.contains("req-2"));
  EXPECT_EQ(usage, (std::vector<UsageRecord>{{"custom", "custom", 1}}));
}

// The rules cover addresses that arrive in answers. The submit still reaches the fake server over
// plain http, because its address comes from the services and not from a reply.
TEST_F(ImageGeneration, AddressesFromBlackForestLabsMustBePublicHttps) {
  keys("K-bfl", "", "");
  settings("bfl");
  ImageServices strict = services();
  // Drops the fixture's exceptions for plain http and the test server's loopback address.
  strict.outside_addresses = AddressRules{};
  const std::string https_loopback = "https://127.0.0.1:" + std::to_string(server.port()) + "/poll";
  // The scheme is judged before the host, so http on loopback is reported as not https. A private
  // IPv4 address written in IPv6 form and the name localhost are refused like plain private
  // addresses, and a relative address is invalid rather than completed from the submit address.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {server.url("/poll"), "only https addresses are accepted"},
      {https_loopback, "local and private addresses can't be fetched"},
      {"https://[::ffff:10.0.0.1]/poll", "local and private addresses can't be fetched"},
      {"https://localhost/poll", "local and private addresses can't be fetched"},
      {"file:///etc/passwd", "only https addresses are accepted"},
      {"poll?id=1", "invalid URL"},
  };
  for (const auto& [polling_url, reason] : cases) {
    server.on("POST", "/v1/flux-pro-1.1", json_reply(R"({"polling_url":")" + polling_url + "\"}"));
    const Result<GeneratedImage> result = generate_with(strict);
    EXPECT_EQ(outcome(result),
              "error: Black Forest Labs: refused the polling address (" + reason + ")")
        << polling_url;
  }
  // Each refusal came before a connection was made, including the one for the address of the
  // running server.
  EXPECT_TRUE(requests_to("/poll").empty());

  // The sample address is checked too (the local polling address is let through here).
  server.on("POST", "/v1/flux-pro-1.1", json_reply(polling_answer()));
  server.on("GET", "/poll",
            json_reply(R"({"status":"Ready","result":{"sample":"https://10.1.2.3/s.png"}})"));
  EXPECT_EQ(outcome(generate()), "error: Black Forest Labs: refused the image address (local and "
                                 "private addresses can't be fetched)");
  EXPECT_TRUE(usage.empty());
}

// Under the same strict rules a local address in a Black Forest Labs answer is refused. Here the
// endpoint in the settings is itself on a local address, so a download from there is accepted,
// over plain http too.
TEST_F(ImageGeneration, ACustomEndpointOnALocalAddressMayHandBackALocalDownload) {
  settings("custom", server.url("/custom/gen"));
  server.on("GET", "/made.webp", reply(200, "XYZ", "image/webp"));
  server.on("POST", "/custom/gen",
            json_reply(R"({"data":[{"url":")" + server.url("/made.webp") + "\"}]}"));
  ImageServices strict = services();
  strict.outside_addresses = AddressRules{};
  EXPECT_EQ(outcome(generate_with(strict)), "Custom endpoint | data:image/webp;base64,WFla");
}

// A redirect target goes through the same address rules as the first address and is refused with
// the same text. A target without a host, such as /stored/s.png, is completed from the address
// that was asked.
TEST_F(ImageGeneration, DownloadsFollowRedirectsAndCheckEveryTarget) {
  keys("K-bfl", "", "");
  settings("bfl");
  server.on("GET", "/sample.png", ScriptedResponse::redirect(302, "/stored/s.png"));
  server.on("GET", "/stored/s.png", reply(200, kPng, "image/png"));
  EXPECT_EQ(outcome(generate()), "Black Forest Labs \xC2\xB7 flux-pro-1.1 | " + kPngUrl);

  server.on("GET", "/sample.png", ScriptedResponse::redirect(307, "https://10.0.0.5/s.png"));
  EXPECT_EQ(outcome(generate()), "error: Black Forest Labs: refused the image address (local and "
                                 "private addresses can't be fetched)");

  server.on("GET", "/sample.png", ScriptedResponse::redirect(302, "/sample.png"));
  const std::size_t before = requests_to("/sample.png").size();
  EXPECT_EQ(outcome(generate()), "error: too many redirects (more than 10)");
  // The first request plus the 10 redirects that may be followed make 11; the eleventh redirect
  // ends the download.
  EXPECT_EQ(requests_to("/sample.png").size() - before, 11u);
  // Three generations ran, but only the first delivered an image, so one record is expected.
  EXPECT_EQ(usage.size(), 1u);
}

// Uses no fixture, so the exceptions made for the fake server don't hide the values the program
// starts with.
TEST(ImageServicesDefaults, TheProgramAcceptsOnlyPublicHttpsAddressesFromAnswers) {
  const ImageServices services = default_image_services();
  EXPECT_FALSE(services.outside_addresses.allow_http);
  EXPECT_FALSE(services.outside_addresses.allow_non_public);
  // Compares the function itself, so a replacement that merely behaves alike would not pass.
  EXPECT_EQ(services.outside_addresses.is_blocked, &tools::is_non_public_ip);
  EXPECT_TRUE(services.bfl_base.starts_with("https://"));
  EXPECT_TRUE(services.bfl_base.ends_with("/v1"));
  EXPECT_TRUE(services.ovh_url.starts_with("https://"));
  EXPECT_TRUE(services.ovh_url.ends_with("/api/text2image"));
  // The fixture doesn't set this value, so the 1500 ms waits in the polling test come from the
  // same default.
  EXPECT_EQ(services.poll_interval, std::chrono::milliseconds(1500));
  EXPECT_EQ(services.http_options.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(services.http_options.read_timeout, std::chrono::seconds(300));
  // The command waits on the runtime's timers unless told otherwise.
  EXPECT_FALSE(services.after);
  EXPECT_TRUE(services.record_usage);
}

} // namespace
} // namespace quenbrix::images
