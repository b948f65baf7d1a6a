#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <iostream>

#include "app/setup_app.h"
#include "commands/command_table.h"
#include "storage/data_dir.h"
#include "support/test_app.h"
#include "usage/ledger.h"
#include "usage/month_key.h"
#include "usage/recording.h"
#include "json/json_writer.h"

// The process-wide ledger and price table read the data folder recorded once per process,
// so each of these tests runs in a child process of its own.
namespace quenbrix {
namespace {

struct Answer {
  bool resolved = false;
  std::string json;
};

Answer call_command(CommandDispatcher& dispatcher, const std::shared_ptr<AppHandle>& app,
                    const std::string& name) {
  std::promise<Answer> promise;
  CommandCall call;
  call.name = name;
  call.app = app;
  call.answer = [&promise](bool resolved, const json::OrderedJson& value) {
    promise.set_value(Answer{resolved, json::write_compact(value)});
  };
  if (!dispatcher.dispatch_command(std::move(call))) {
    return Answer{false, "<not served>"};
  }
  return promise.get_future().get();
}

// Ends the child: 0 when every check held, 1 after naming the first that did not.
[[noreturn]] void finish(const std::vector<std::pair<std::string, std::string>>& checks) {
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
  return testing::read_file(std::filesystem::path(QUENBRIX_TEST_DATA_DIR) / "pricing" /
                            "builtin_pricing_info.json");
}

void summary_and_reset_on_a_fresh_data_folder() {
  auto app = std::make_shared<testing::TestApp>();
  setup_app(*app);
  Cancellations cancellations;
  TaskRuntime runtime;
  CommandDispatcher dispatcher(command_table(), cancellations, runtime);

  const Answer fresh = call_command(dispatcher, app, "get_usage_summary");
  const std::string expected_fresh = R"({"month":")" + current_month_key() + R"(","this_month":)" +
                                     zero_month() + R"(,"all_time":)" + zero_month() +
                                     R"(,"pricing":)" + builtin_pricing() + "}";
  const std::filesystem::path ledger_file = app->data_dir() / "usage.json";
  const std::string after_summary = testing::read_file(ledger_file);

  record_ai_usage("glm-5.2", 1500, 300);
  const Answer recorded = call_command(dispatcher, app, "get_usage_summary");
  const bool counted = recorded.json.find(R"("output_tokens":300,"images":0,"searches":0,)"
                                          R"("cost":0.00435})") != std::string::npos;

  const Answer reset = call_command(dispatcher, app, "reset_usage");
  finish({
      {fresh.resolved ? "resolved" : "rejected", "resolved"},
      {fresh.json, expected_fresh},
      {after_summary, "<missing>"},
      {counted ? "counted" : recorded.json, "counted"},
      {reset.json, "null"},
      {testing::read_file(ledger_file), "{\n  \"months\": {}\n}"},
  });
}

TEST(UsageCommands, SummaryAndResetThroughTheDispatcherOnAFreshDataFolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(summary_and_reset_on_a_fresh_data_folder(), ::testing::ExitedWithCode(0), "");
}

void usage_without_data_folder() {
  record_ai_usage("glm-5.2", 1500, 300);
  record_search_usage("staan", 0);
  const UsageSummary summary = get_usage_summary();
  PriceTable newer;
  newer.version = "v";
  newer.collected = "2027-01-01";
  Result<PricingInfo> saved = save_price_table(newer);
  reset_usage();
  finish({
      {recorded_data_dir() ? "recorded" : "unset", "unset"},
      {json::write_compact(json::OrderedJson(summary.this_month.ai.cost)), "0.00435"},
      {std::to_string(summary.this_month.search.searches), "0"},
      {saved ? "saved" : saved.error(), "App data directory is not ready."},
      {load_price_table().collected, "2026-07-24"},
      {std::to_string(get_usage_summary().all_time.ai.input_tokens), "0"},
  });
}

TEST(UsageCommands, WithoutDataFolderUsageIsTalliedInMemoryAndPricesCannotBeStored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(usage_without_data_folder(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace quenbrix
