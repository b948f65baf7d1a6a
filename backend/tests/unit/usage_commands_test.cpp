/*
 * Checks the usage commands and the process-wide usage functions against state that starts unset
 * in a child process. A test body collects pairs of actual and expected text, and finish turns
 * them into the exit code that EXPECT_EXIT in the parent looks at. One run sets up an app with a
 * data folder and goes through the command dispatcher; the other never calls setup_app, so no data
 * folder is recorded.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "app/setup_app.h"
#include "storage/data_dir.h"
#include "support/command_harness.h"
#include "usage/ledger.h"
#include "usage/month_key.h"
#include "usage/recording.h"
#include "json/json_writer.h"

// The process-wide ledger and price table read the data folder recorded once per process,
// so each of these tests runs in a child process of its own.
namespace quenbrix {
namespace {

std::string answer_json(const testing::Answer& answer) {
  // The prefix keeps a rejected call from equalling expected JSON, and a mismatch then shows the
  // reason.
  return answer.resolved ? json::write_compact(answer.value) : "rejected: " + answer.failure();
}

// Ends the child: 0 when every check held, 1 after naming the first that did not.
using Checks = std::vector<std::pair<std::string, std::string>>;

// std::_Exit runs no static destructors or atexit handlers, so the child's process-wide state is
// not torn down.
[[noreturn]] void finish(const Checks& checks) {
  for (const auto& [actual, expected] : checks) {
    if (actual != expected) {
      std::cerr << "expected: " << expected << "\n  actual: " << actual << std::endl;
      std::_Exit(1);
    }
  }
  std::_Exit(0);
}

std::string zero_month() {
  return R"({"ai":{"input_tokens":0,"output_tokens":0,"images":0,"searches":0,"cost":0.0},)"
         R"("image":{"input_tokens":0,"output_tokens":0,"images":0,"searches":0,"cost":0.0},)"
         R"("search":{"input_tokens":0,"output_tokens":0,"images":0,"searches":0,"cost":0.0},)"
         R"("image_by_provider":{},"search_by_provider":{}})";
}

std::string builtin_pricing() {
  // Spliced unchanged into a larger expected string, so the text read has to match the compact
  // writer's output byte for byte.
  return testing::read_file(std::filesystem::path(QUENBRIX_TEST_DATA_DIR) / "pricing" /
                            "builtin_pricing_info.json");
}

Checks summary_and_reset_on_a_fresh_data_folder() {
  testing::CommandHarness harness;
  setup_app(*harness.app);

  const std::string fresh = answer_json(harness.call("get_usage_summary"));
  const std::string expected_fresh = R"({"month":")" + current_month_key() + R"(","this_month":)" +
                                     zero_month() + R"(,"all_time":)" + zero_month() +
                                     R"(,"pricing":)" + builtin_pricing() + "}";
  const std::filesystem::path ledger_file = harness.app->data_dir() / "usage.json";
  // Has to be read before the recording and reset below, which write the file; here it shows that
  // a summary alone stores nothing.
  const std::string after_summary = testing::read_file(ledger_file);

  record_ai_usage("glm-5.2", 1500, 300);
  const std::string recorded = answer_json(harness.call("get_usage_summary"));
  const bool counted = recorded.find(R"("output_tokens":300,"images":0,"searches":0,)"
                                     R"("cost":0.00435})") != std::string::npos;

  const std::string reset = answer_json(harness.call("reset_usage"));
  return {
      {fresh, expected_fresh},
      {after_summary, "<missing>"},
      {counted ? "counted" : recorded, "counted"},
      {reset, "null"},
      {testing::read_file(ledger_file), "{\n  \"months\": {}\n}"},
  };
}

TEST(UsageCommands, SummaryAndResetThroughTheDispatcherOnAFreshDataFolder) {
  // The threadsafe style starts the test binary anew for the child, and the argument of finish is
  // evaluated there, so the parent's ledger stays untouched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(finish(summary_and_reset_on_a_fresh_data_folder()), ::testing::ExitedWithCode(0), "");
}

Checks usage_without_data_folder() {
  record_ai_usage("glm-5.2", 1500, 300);
  record_search_usage("staan", 0);
  // Taken before reset_usage, so the checks can set the 0.00435 tallied in memory against the zero
  // read after the reset.
  const UsageSummary summary = get_usage_summary();
  PriceTable newer;
  newer.version = "v";
  newer.collected = "2027-01-01";
  // With no folder the save fails, so load_price_table below still gives the table of 2026-07-24,
  // not the one of 2027-01-01.
  Result<PricingInfo> saved = save_price_table(newer);
  reset_usage();
  return {
      {recorded_data_dir() ? "recorded" : "unset", "unset"},
      {json::write_compact(json::OrderedJson(summary.this_month.ai.cost)), "0.00435"},
      {std::to_string(summary.this_month.search.searches), "0"},
      {saved ? "saved" : saved.error(), "App data directory is not ready."},
      {load_price_table().collected, "2026-07-24"},
      {std::to_string(get_usage_summary().all_time.ai.input_tokens), "0"},
  };
}

TEST(UsageCommands, WithoutDataFolderUsageIsTalliedInMemoryAndPricesCannotBeStored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(finish(usage_without_data_folder()), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace quenbrix
