#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "images/image_generation.h"
#include "secrets/secrets.h"
#include "settings/app_settings.h"
#include "support/command_harness.h"
#include "support/fake_http_server.h"
#include "support/fake_image_provider.h"
#include "support/memory_secrets.h"

namespace quenbrix::images {
namespace {

using testing::blocks_all_but_test_loopback;
using testing::FakeHttpServer;
using testing::json_reply;
using testing::MemorySecrets;
using testing::reply;

// The command table with generate_image served through `services`, against a Black
// Forest Labs job on `server` that stays pending until the test says otherwise.
std::vector<CommandSpec> pending_bfl_commands(FakeHttpServer& server,
                                              std::chrono::milliseconds poll_interval) {
  server.on("POST", "/v1/flux-pro-1.1",
            json_reply(R"({"polling_url":")" + server.url("/poll") + "\"}"));
  server.on("GET", "/poll", json_reply(R"({"status":"Pending"})"));
  ImageServices services;
  services.bfl_base = server.url("/v1");
  services.outside_addresses.allow_http = true;
  services.outside_addresses.is_blocked = &blocks_all_but_test_loopback;
  services.poll_interval = poll_interval;
  std::vector<CommandSpec> table = command_table();
  for (CommandSpec& spec : table) {
    if (spec.name == "generate_image") {
      spec.deferred = generate_image_body(services);
    }
  }
  return table;
}

// Black Forest Labs as the image provider, with its key stored.
void use_bfl(const testing::CommandHarness& harness) {
  Secrets keys;
  keys.bfl_key = "K-bfl";
  ASSERT_TRUE(save_secrets(keys));
  AppSettings settings;
  settings.image_provider = "bfl";
  ASSERT_TRUE(save_settings(*harness.app, settings));
}

TEST(GenerateImageCommand, TheWaitBetweenPollsHoldsNoWorker) {
  MemorySecrets secrets;
  FakeHttpServer server;
  auto harness = std::make_unique<testing::CommandHarness>(
      pending_bfl_commands(server, std::chrono::seconds(2)));
  ASSERT_NO_FATAL_FAILURE(use_bfl(*harness));

  std::vector<std::future<testing::Answer>> running;
  for (int i = 0; i < 3; ++i) {
    running.push_back(harness->start(
        "generate_image", {{"prompt", "p"}, {"requestId", "wait-" + std::to_string(i)}}));
  }
  ASSERT_TRUE(server.wait_for_requests(3, std::chrono::seconds(30)));
  // Three jobs, each between two polls: three timers waiting and not one worker held. (A
  // worker that slept through the wait would stay busy the whole time.)
  TaskRuntime& runtime = harness->runtime();
  std::size_t timers = 0;
  std::size_t busy = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    timers = runtime.pending_timers();
    busy = runtime.busy_workers();
  } while ((timers != 3 || busy != 0) && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(timers, 3U);
  EXPECT_EQ(busy, 0U);
  for (auto& answer : running) {
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  // The timers still pending end with the runtime (and a stop ends a job at its next cycle).
  for (int i = 0; i < 3; ++i) {
    harness->call("cancel_request", {{"requestId", "wait-" + std::to_string(i)}});
  }
  harness.reset();
}

TEST(GenerateImageCommand, AnswersTheImageAndModelAndLetsCancelRequestStopIt) {
  MemorySecrets secrets;
  FakeHttpServer server;
  testing::CommandHarness harness(pending_bfl_commands(server, std::chrono::milliseconds(5)));
  ASSERT_NO_FATAL_FAILURE(use_bfl(harness));

  auto running = harness.start("generate_image", {{"prompt", "p"}, {"requestId", "r-9"}});
  ASSERT_TRUE(server.wait_for_requests(3, std::chrono::seconds(10)));
  EXPECT_TRUE(harness.call("cancel_request", {{"requestId", "r-9"}}).resolved);
  const testing::Answer stopped = running.get();
  EXPECT_FALSE(stopped.resolved);
  EXPECT_EQ(stopped.failure(), "Stopped.");
  EXPECT_EQ(harness.cancellations.size(), 0u);

  server.on(
      "GET", "/poll",
      json_reply(R"({"status":"Ready","result":{"sample":")" + server.url("/s.png") + "\"}}"));
  server.on("GET", "/s.png", reply(200, "AB", "image/png"));
  const testing::Answer done =
      harness.call("generate_image", {{"prompt", ""}, {"requestId", nullptr}});
  ASSERT_TRUE(done.resolved) << done.failure();
  EXPECT_EQ(done.compact(), "{\"image\":\"data:image/png;base64,QUI=\",\"model\":\"Black Forest "
                            "Labs \xC2\xB7 flux-pro-1.1\"}");
}

} // namespace
} // namespace quenbrix::images
