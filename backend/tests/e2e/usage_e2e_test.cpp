// The usage and cost view's commands in the real program: the summary of a fresh data
// folder, the ledger and price list the program finds in its data folder at start, and the
// reset.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "app_test.h"

namespace quenbrix::e2e {
namespace {

// The month the program counts in: the current one in UTC.
std::string current_month() {
  // gmtime_r fills the caller's struct, so no shared static buffer is involved. The format gives
  // seven characters such as 2027-01, which fit in the 16 bytes with their terminator.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m", &utc);
  return text;
}

// Call this before start(), since the program reads these files as it starts. The folder is
// created first because an ofstream does not create missing directories. The stream is a
// temporary, so the file is flushed and closed when the statement ends, and binary mode keeps the
// bytes exactly as given.
void write_data_file(const TestProfile& profile, const std::string& name, const std::string& text) {
  fs::create_directories(profile.data_dir());
  std::ofstream(profile.data_dir() / name, std::ios::binary) << text;
}

// A month without any use, as the page receives it.
const char* const kEmptyMonth =
    R"({"ai":{"input_tokens":0,"output_tokens":0,"images":0,"searches":0,"cost":0},)"
    R"("image":{"input_tokens":0,"output_tokens":0,"images":0,"searches":0,"cost":0},)"
    R"("search":{"input_tokens":0,"output_tokens":0,"images":0,"searches":0,"cost":0},)"
    R"("image_by_provider":{},"search_by_provider":{}})";

// Compared byte for byte with the file after a reset, so the two-space indent and the missing
// final newline both count.
const char* const kEmptyLedgerFile = "{\n  \"months\": {}\n}";

using UsageTest = AppTest;

TEST_F(UsageTest, FreshDataFolderGivesZerosAndTheBuiltInPrices) {
  start();
  const InvokeOutcome summary = session_->invoke("get_usage_summary");
  ASSERT_TRUE(summary.ok) << summary.value;
  // Compared with the raw answer text, so key order and number format matter here, unlike in the
  // parsed comparisons below. The prefix stops at the opening brace of the sources, whose entries
  // are checked one by one.
  const std::string head =
      std::string(R"({"month":")") + current_month() + R"(","this_month":)" + kEmptyMonth +
      R"(,"all_time":)" + kEmptyMonth + R"(,"pricing":{"version":"2026-07-24",)" +
      R"("collected":"2026-07-24","currency":"EUR",)" + R"("converts_currency":true,"sources":{)";
  EXPECT_EQ(summary.text.substr(0, head.size()), head);

  const Json& pricing = summary.value["pricing"];
  std::vector<std::string> sources;
  for (const auto& [name, address] : pricing["sources"].items()) {
    sources.push_back(name);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(address.get<std::string>().rfind("https://", 0), 0u) << name << ": " << address;
  }
  // The vector comparison depends on order: the names must come out of the iteration
  // alphabetically. searxng has an entry under "free" but no source address.
  EXPECT_EQ(sources, (std::vector<std::string>{"bfl", "fx", "linkup", "ovh", "scaleway", "staan"}));
  EXPECT_EQ(pricing["free"],
            (Json{{"scaleway", "1M tokens/month"},
                  {"bfl", "none"},
                  {"ovh", "rough estimate — OVHcloud bills by compute-time, no published "
                          "per-image price; verify on your invoice"},
                  {"linkup", "~$20 credit/month (~4,000 searches)"},
                  {"staan", "1,000 searches/month"},
                  {"searxng", "free (self-hosted)"}}));

  // Reading changes nothing on disk.
  EXPECT_FALSE(fs::exists(profile_.data_dir() / "usage.json"));
  EXPECT_FALSE(fs::exists(profile_.data_dir() / "pricing.json"));
}

TEST_F(UsageTest, LedgerAndNewerPriceListInTheDataFolderAreReadAtStartAndResetEmptiesTheLedger) {
  // Both months are long past, so this_month must stay empty while all_time adds them up. Each
  // month leaves out some categories and fields, which the program has to accept.
  write_data_file(profile_, "usage.json", R"({"months": {
    "2020-01": {"ai": {"input_tokens": 1000, "output_tokens": 200, "cost": 0.5},
                "search": {"searches": 3, "cost": 0.0138},
                "search_by_provider": {"linkup": {"count": 3, "cost": 0.0138}}},
    "2020-02": {"image": {"images": 1, "cost": 0.0368},
                "image_by_provider": {"bfl": {"count": 1, "cost": 0.0368}},
                "search": {"searches": 4, "cost": 0.02},
                "search_by_provider": {"linkup": {"count": 4, "cost": 0.02}}}}})");
  const std::string prices = R"({"version": "e2e-2027", "collected": "2027-01-15",
    "fx": {"EUR": 1.0}, "sources": {"scaleway": "https://example.org/prices"},
    "ai": {"default": {"input_per_mtok": 2.0, "output_per_mtok": 6.0}}})";
  write_data_file(profile_, "pricing.json", prices);

  start();
  Json summary = call("get_usage_summary");
  EXPECT_EQ(summary["this_month"], Json::parse(kEmptyMonth));
  const Json& all = summary["all_time"];
  EXPECT_EQ(all["ai"]["input_tokens"], 1000);
  EXPECT_EQ(all["ai"]["output_tokens"], 200);
  EXPECT_DOUBLE_EQ(all["ai"]["cost"].get<double>(), 0.5);
  EXPECT_EQ(all["image"]["images"], 1);
  EXPECT_EQ(all["image_by_provider"]["bfl"]["count"], 1);
  EXPECT_EQ(all["search"]["searches"], 7);
  // The searches add up as 3 + 4 = 7 and their cost as 0.0138 + 0.02. The expected value is
  // written as a sum and compared with a tolerance of a few rounding steps, because neither
  // decimal is exact in binary.
  EXPECT_DOUBLE_EQ(all["search"]["cost"].get<double>(), 0.0138 + 0.02);
  EXPECT_EQ(all["search_by_provider"]["linkup"]["count"], 7);
  EXPECT_DOUBLE_EQ(all["search_by_provider"]["linkup"]["cost"].get<double>(), 0.0138 + 0.02);
  // The whole object is compared, so nothing from the built-in list may be mixed in: one source
  // remains, and the absent "free" table becomes an empty object. The file's only rate is for EUR,
  // and converts_currency is false.
  EXPECT_EQ(summary["pricing"], (Json{{"version", "e2e-2027"},
                                      {"collected", "2027-01-15"},
                                      {"currency", "EUR"},
                                      {"converts_currency", false},
                                      {"sources", {{"scaleway", "https://example.org/prices"}}},
                                      {"free", Json::object()}}));

  EXPECT_EQ(call("reset_usage"), nullptr);
  // Checks the file on disk; the next call checks that the running program has dropped its totals
  // too.
  EXPECT_EQ(read_file_text(profile_.data_dir() / "usage.json"), kEmptyLedgerFile);
  EXPECT_EQ(call("get_usage_summary")["all_time"], Json::parse(kEmptyMonth));

  // The reset is stored, and leaves the price list alone.
  restart();
  // After the restart, the totals can only come from the stored file, not from the earlier
  // process's memory.
  summary = call("get_usage_summary");
  EXPECT_EQ(summary["all_time"], Json::parse(kEmptyMonth));
  EXPECT_EQ(summary["pricing"]["version"], "e2e-2027");
  EXPECT_EQ(read_file_text(profile_.data_dir() / "pricing.json"), prices);
}

} // namespace
} // namespace quenbrix::e2e
