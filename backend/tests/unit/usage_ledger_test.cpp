/*
 * Tests a ledger cache that tallies AI, image and search usage per month, prices it through a
 * price cache and stores it as usage.json. Most tests drive a fixture that joins both caches to
 * one temporary folder and a settable clock, then compare the summary, the stored text, or both.
 * Recording changes the tally in memory and then the file, so a test that has to prove what
 * reached the disk restarts the ledger or parses the file itself. The later tests cover damaged
 * files, absent folders, failed writes and threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/test_app.h"
#include "usage/ledger.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

using namespace std::chrono;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Exact text of a reset ledger, including the indentation and the lack of a final newline, since
// tests compare it as a string.
constexpr const char* kEmptyLedger = "{\n  \"months\": {}\n}";

std::string golden(const std::string& name) {
  return read_file(std::filesystem::path(QUENBRIX_TEST_DATA_DIR) / "usage" / name);
}

// A ledger and price table over a temporary data folder, with a clock the test sets.
class UsageFixture {
public:
  UsageFixture() : UsageFixture(true) {}
  // Without a folder the source yields nullopt, yet dir_ is still created, so a test can check
  // that nothing was written there.
  explicit UsageFixture(bool with_folder)
      : source_(with_folder ? DataDirSource([p = dir_.path()] {
          return std::optional<std::filesystem::path>(p);
        })
                            : DataDirSource([] { return std::optional<std::filesystem::path>(); })),
        prices_(source_), ledger_(make_ledger()) {}

  std::unique_ptr<LedgerCache> make_ledger() {
    // The clock captures this and reads now at each call, so assigning now takes effect at the
    // next recording or summary. It also ties the ledger to this fixture's address, so the fixture
    // must not be copied or moved.
    return std::make_unique<LedgerCache>(source_, prices_, [this] { return now; });
  }
  // A new process: caches start absent and read the files again.
  void restart() { ledger_ = make_ledger(); }

  LedgerCache& ledger() { return *ledger_; }
  std::filesystem::path file() const { return dir_.path() / "usage.json"; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::string stored() const { return read_file(file()); }

  // Noon in mid-month is far from a month boundary, so the default month key is 2026-08 whatever
  // the time zone.
  system_clock::time_point now = sys_days{year{2026} / August / 15} + hours{12};

private:
  TempDir dir_;
  DataDirSource source_;
  PriceCache prices_;
  std::unique_ptr<LedgerCache> ledger_;
};

std::string summary_json(LedgerCache& ledger) {
  return json::write_record_compact(ledger.summary());
}

TEST(UsageLedger, RecordingsAreStoredInTheGoldenLayout) {
  UsageFixture usage;
  // The clock goes from 23:00 on 31 July to 00:00 on 1 August UTC, so one hour separates two
  // recordings in different months.
  usage.now = sys_days{year{2026} / July / 31} + hours{23};
  usage.ledger().record_ai_usage("mistral-small-3.1-24b-instruct-2503", 2'000'000, 0);
  usage.now = sys_days{year{2026} / August / 1};
  usage.ledger().record_ai_usage("glm-5.2", 1500, 300);
  usage.ledger().record_image_usage("bfl", "flux-pro-1.1-ultra", 1);
  usage.ledger().record_image_usage("ovh", "ovh-sdxl", 2);
  usage.ledger().record_search_usage("staan", 1);
  usage.ledger().record_search_usage("linkup", 1);
  EXPECT_EQ(usage.stored(), golden("after_recordings.json"));
  // A finished write must leave no temporary file behind in the folder.
  EXPECT_EQ(testing::temporary_files(usage.folder()), std::vector<std::string>{});
}

TEST(UsageLedger, ResetStoresTheEmptyLedgerAndRecordingStartsAfresh) {
  UsageFixture usage;
  usage.ledger().record_ai_usage("glm-5.2", 1500, 300);
  usage.ledger().reset();
  EXPECT_EQ(usage.stored(), golden("after_reset.json"));
  EXPECT_EQ(usage.stored(), kEmptyLedger);
  const UsageSummary summary = usage.ledger().summary();
  EXPECT_EQ(summary.all_time.ai.input_tokens, 0u);
  EXPECT_EQ(summary.all_time.ai.cost, 0.0);
  usage.ledger().record_search_usage("staan", 1);
  // Rereading the file shows that the one search was stored and that the 1500 tokens from before
  // the reset did not come back.
  usage.restart();
  const UsageSummary after = usage.ledger().summary();
  EXPECT_EQ(after.this_month.search.searches, 1u);
  EXPECT_EQ(after.all_time.ai.input_tokens, 0u);
}

// The reset is the ledger's first operation, so a month that was never loaded into memory must
// still vanish from the file.
TEST(UsageLedger, ResetOfAnUnreadLedgerWritesTheEmptyLedger) {
  UsageFixture usage;
  write_file(usage.file(), R"({"months": {"2026-01": {"ai": {"input_tokens": 5}}}})");
  usage.ledger().reset();
  EXPECT_EQ(usage.stored(), kEmptyLedger);
}

TEST(UsageLedger, ZeroCountsRecordNothingAndWriteNoFile) {
  UsageFixture usage;
  usage.ledger().record_ai_usage("glm-5.2", 0, 0);
  usage.ledger().record_image_usage("bfl", "flux-pro", 0);
  usage.ledger().record_search_usage("linkup", 0);
  EXPECT_EQ(usage.stored(), "<missing>");
  // The summary is asked for between the two file checks because reading must not create the file
  // either.
  EXPECT_EQ(usage.ledger().summary().all_time.ai.cost, 0.0);
  EXPECT_EQ(usage.stored(), "<missing>");
}

TEST(UsageLedger, OutputTokensAloneAreRecorded) {
  UsageFixture usage;
  usage.ledger().record_ai_usage("glm-5.2", 0, 5);
  const MonthUsage month = usage.ledger().summary().this_month;
  EXPECT_EQ(month.ai.input_tokens, 0u);
  EXPECT_EQ(month.ai.output_tokens, 5u);
  // Output costs 5.5 per million tokens, so 5 tokens come to 0.0000275 and the absent input adds
  // nothing.
  EXPECT_DOUBLE_EQ(month.ai.cost, 5 * 5.5 / 1'000'000);
}

TEST(UsageLedger, SearchesWithTwoProvidersAreTalliedPerProvider) {
  UsageFixture usage;
  usage.ledger().record_search_usage("linkup", 1);
  usage.ledger().record_search_usage("staan", 1);
  const MonthUsage month = usage.ledger().summary().this_month;
  EXPECT_EQ(month.search.searches, 2u);
  ASSERT_EQ(month.search_by_provider.size(), 2u);
  EXPECT_EQ(month.search_by_provider.at("linkup").count, 1u);
  EXPECT_EQ(month.search_by_provider.at("staan").count, 1u);
  // Adding two doubles gives the same result in either order, so this exact comparison does not
  // depend on which provider was recorded first.
  EXPECT_EQ(month.search_by_provider.at("linkup").cost + month.search_by_provider.at("staan").cost,
            month.search.cost);
  EXPECT_TRUE(month.image_by_provider.empty());
}

TEST(UsageLedger, UnlistedImageModelIsCountedUnderItsProviderAtTheFallbackPrice) {
  UsageFixture usage;
  usage.ledger().record_image_usage("bfl", "flux-unknown-9", 1);
  usage.ledger().record_image_usage(" BFL", "flux-unknown-9", 1);
  const MonthUsage month = usage.ledger().summary().this_month;
  EXPECT_EQ(month.image.images, 2u);
  // One image at the fallback price comes to 0.04 * 0.92 = 0.0368. The total above is 2 images,
  // but this entry holds one, because the second recording went under a different key.
  EXPECT_DOUBLE_EQ(month.image_by_provider.at("bfl").cost, 0.04 * 0.92);
  // The provider key is stored as passed, case and spaces kept.
  EXPECT_EQ(month.image_by_provider.at(" BFL").count, 1u);
}

TEST(UsageLedger, NewMonthGetsItsOwnEntryAndEarlierMonthsStay) {
  UsageFixture usage;
  usage.now = sys_days{year{2026} / July / 10};
  usage.ledger().record_search_usage("linkup", 3);
  usage.now = sys_days{year{2026} / August / 10};
  usage.ledger().record_search_usage("linkup", 4);
  const UsageSummary summary = usage.ledger().summary();
  EXPECT_EQ(summary.month, "2026-08");
  EXPECT_EQ(summary.this_month.search_by_provider.at("linkup").count, 4u);
  EXPECT_EQ(summary.all_time.search_by_provider.at("linkup").count, 7u);
  // Written as a sum of two month costs, 0.0138 + 0.0184 = 0.0322, because the comparison is
  // exact: computing 7 * 0.005 * 0.92 instead could round differently in the last bit.
  EXPECT_EQ(summary.all_time.search_by_provider.at("linkup").cost,
            3 * 0.005 * 0.92 + 4 * 0.005 * 0.92);
  usage.restart();
  const UsageSummary reread = usage.ledger().summary();
  EXPECT_EQ(reread.all_time.search.searches, 7u);
  // Equal JSON after the restart means that costs survive being written and parsed without losing
  // digits.
  EXPECT_EQ(json::write_record_compact(reread), json::write_record_compact(summary));
}

TEST(UsageLedger, EmptyLedgerSummaryHasThePagesShape) {
  UsageFixture usage;
  const std::string zero =
      R"({"ai":{"input_tokens":0,"output_tokens":0,"images":0,"searches":0,"cost":0.0},)"
      R"("image":{"input_tokens":0,"output_tokens":0,"images":0,"searches":0,"cost":0.0},)"
      R"("search":{"input_tokens":0,"output_tokens":0,"images":0,"searches":0,"cost":0.0},)"
      R"("image_by_provider":{},"search_by_provider":{}})";
  const std::string pricing = read_file(std::filesystem::path(QUENBRIX_TEST_DATA_DIR) / "pricing" /
                                        "builtin_pricing_info.json");
  // Compared as one string, so key order and number format count too: counts appear as 0 but costs
  // as 0.0.
  EXPECT_EQ(summary_json(usage.ledger()), R"({"month":"2026-08","this_month":)" + zero +
                                              R"(,"all_time":)" + zero + R"(,"pricing":)" +
                                              pricing + "}");
  EXPECT_EQ(usage.stored(), "<missing>");
}

TEST(UsageLedger, EarlierMonthOnlyLeavesThisMonthZero) {
  UsageFixture usage;
  write_file(usage.file(), R"({"months": {"2025-02": {
      "ai": {"input_tokens": 10, "output_tokens": 20, "cost": 0.5},
      "image": {"images": 2, "cost": 0.08},
      "image_by_provider": {"ovh": {"count": 2, "cost": 0.08}}}}})");
  const UsageSummary summary = usage.ledger().summary();
  // A month with no entry in the file must look the same as a default-constructed MonthUsage, with
  // empty provider maps.
  EXPECT_EQ(json::write_record_compact(summary.this_month),
            json::write_record_compact(MonthUsage{}));
  EXPECT_EQ(summary.all_time.ai.output_tokens, 20u);
  EXPECT_EQ(summary.all_time.image.images, 2u);
  EXPECT_EQ(summary.all_time.image_by_provider.at("ovh").cost, 0.08);
}

TEST(UsageLedger, SummaryAddsOnlyTheUsedFieldsOfEachTally) {
  UsageFixture usage;
  // Hand-edited fields that recordings never set are not summed.
  write_file(usage.file(), R"({"months": {"odd key": {"ai": {"images": 9, "input_tokens": 1},
      "search": {"input_tokens": 4, "searches": 2}}, "2026-08": {"ai": {"input_tokens": 2}}}})");
  const UsageSummary summary = usage.ledger().summary();
  // The key "odd key" is no month, yet its entry still counts towards all time: 1 + 2 = 3 input
  // tokens. The current month sees just the 2 under 2026-08.
  EXPECT_EQ(summary.all_time.ai.input_tokens, 3u);
  EXPECT_EQ(summary.all_time.ai.images, 0u);
  EXPECT_EQ(summary.all_time.search.searches, 2u);
  EXPECT_EQ(summary.all_time.search.input_tokens, 0u);
  EXPECT_EQ(summary.this_month.ai.input_tokens, 2u);
}

TEST(UsageLedger, FileIsReadOnceAndRewrittenWithKnownKeysInOrder) {
  UsageFixture usage;
  // The input mixes unknown keys at several levels, months out of order and 2025-11 given twice;
  // the golden file fixes what the rewrite makes of them.
  write_file(usage.file(), R"({"extra": 1, "months": {
      "2026-03": {"search": {"searches": 1, "cost": 1, "why": "x"}, "note": [1]},
      "2025-11": {"image_by_provider": {"bfl": {"count": 1, "cost": 0.5, "n": 2}}},
      "2025-11": {"ai": {"input_tokens": 7}}}})");
  usage.ledger().record_ai_usage("glm-5.2", 1500, 300);
  // The ledger has already loaded the file, so this text is never parsed. The next recording
  // writes the tally from memory over it.
  write_file(usage.file(), "changed by hand");
  usage.ledger().record_search_usage("searxng", 1);
  EXPECT_EQ(usage.stored(), golden("rewritten_known_keys.json"));
}

struct LoadCase {
  std::string name;
  std::string text;
  // True when the token totals must come out as zero, false when the tokens in the text must be
  // counted.
  bool reads_empty;
};

TEST(UsageLedger, MalformedFilesReadAsEmpty) {
  // One bad value discards the whole file, not just its field. 18446744073709551616 is 2^64, one
  // more than an unsigned 64-bit count can hold, and the byte 0xff never occurs in UTF-8. A
  // missing record is no error, so the month without search keeps its 3 input tokens.
  const std::vector<LoadCase> cases = {
      {"empty object", "{}", true},
      {"month without search", R"({"months": {"2026-08": {"ai": {"input_tokens": 3}}}})", false},
      {"fractional count", R"({"months": {"2026-08": {"ai": {"input_tokens": 1.5}}}})", true},
      {"negative count",
       R"({"months": {"2026-08": {"image_by_provider": {"bfl": {"count": -1}}}}})", true},
      {"count beyond 64 bits",
       R"({"months": {"2026-08": {"ai": {"output_tokens": 18446744073709551616}}}})", true},
      {"cost as text", R"({"months": {"2026-08": {"ai": {"cost": "1"}}}})", true},
      {"record key twice", R"({"months": {"2026-08": {"ai": {"cost": 1, "cost": 2}}}})", true},
      {"trailing text", R"({"months": {}} {})", true},
      {"not UTF-8", "{\"months\": {\"\xff\": {}}}", true},
      {"not JSON", "usage", true},
  };
  for (const LoadCase& c : cases) {
    // A ledger reads its file once, so a new fixture is needed for each case.
    UsageFixture usage;
    write_file(usage.file(), c.text);
    const UsageSummary summary = usage.ledger().summary();
    EXPECT_EQ(summary.all_time.ai.input_tokens == 0 && summary.all_time.ai.output_tokens == 0,
              c.reads_empty)
        << c.name;
    EXPECT_EQ(usage.stored(), c.text) << c.name << ": the summary writes nothing";
  }
}

TEST(UsageLedger, UnreadableFileIsKeptAsideBeforeItIsReplaced) {
  UsageFixture usage;
  const std::string history = R"({"months": {"2024-01": {"ai": {"input_tokens": 1.5}}}})";
  write_file(usage.file(), history);
  // Occupies the first name for a kept copy, so the ledger has to move on to the "-2" name instead
  // of overwriting this one.
  write_file(usage.folder() / "usage.unreadable.json", "an earlier copy");
  usage.ledger().record_search_usage("linkup", 1);
  EXPECT_EQ(read_file(usage.folder() / "usage.unreadable.json"), "an earlier copy");
  EXPECT_EQ(read_file(usage.folder() / "usage.unreadable-2.json"), history);
  const UsageSummary summary = usage.ledger().summary();
  EXPECT_EQ(summary.all_time.search.searches, 1u);
  Result<Ledger> stored = json::read_text<Ledger>(usage.stored());
  ASSERT_TRUE(stored.ok()) << stored.error();
  // The unreadable 2024-01 entry is not carried over, so the new file holds the month of the
  // recording alone.
  EXPECT_EQ(stored->months.size(), 1u);
  // Only the file that was found unreadable is moved; later writes replace usage.json.
  usage.ledger().record_search_usage("linkup", 1);
  EXPECT_FALSE(std::filesystem::exists(usage.folder() / "usage.unreadable-3.json"));
}

TEST(UsageLedger, EmptyFileIsReplacedWithoutACopy) {
  UsageFixture usage;
  write_file(usage.file(), "");
  usage.ledger().reset();
  EXPECT_EQ(usage.stored(), kEmptyLedger);
  EXPECT_FALSE(std::filesystem::exists(usage.folder() / "usage.unreadable.json"));
}

TEST(UsageLedger, WithoutDataFolderUsageIsCountedInMemoryOnly) {
  UsageFixture usage(false);
  usage.ledger().record_ai_usage("glm-5.2", 1500, 300);
  usage.ledger().record_image_usage("custom", "custom", 1);
  EXPECT_EQ(usage.ledger().summary().this_month.ai.cost, 0.00435);
  EXPECT_EQ(usage.ledger().summary().this_month.image_by_provider.at("custom").count, 1u);
  usage.ledger().reset();
  EXPECT_EQ(usage.ledger().summary().all_time.image.images, 0u);
  // The temporary folder exists but was never handed to the ledger, so any file in it would mean a
  // write went around the source.
  EXPECT_TRUE(std::filesystem::is_empty(usage.folder()));
}

TEST(UsageLedger, FailedWriteKeepsTheChangeForTheNextWrite) {
  TempDir dir;
  // The path is given to the ledger before the folder exists, so the first recording finds nowhere
  // to write.
  const std::filesystem::path folder = dir.path() / "later";
  PriceCache prices([] { return std::optional<std::filesystem::path>(); });
  LedgerCache ledger([folder] { return std::optional<std::filesystem::path>(folder); }, prices);
  ledger.record_search_usage("staan", 2);
  EXPECT_EQ(ledger.summary().this_month.search.searches, 2u);
  std::filesystem::create_directories(folder);
  ledger.record_search_usage("staan", 1);
  Result<Ledger> stored = json::read_text<Ledger>(read_file(folder / "usage.json"));
  ASSERT_TRUE(stored.ok()) << stored.error();
  // 2 + 1 = 3: the searches counted while the folder was absent reach the file with the next
  // recording, so a failed write must not roll back the tally in memory.
  EXPECT_EQ(stored->months.begin()->second.search.searches, 3u);
}

TEST(UsageLedger, NonFiniteCostIsNotWrittenOverAReadableFile) {
  TempDir dir;
  // A price of 1e308 still fits in a double, whose limit is about 1.8e308. One search therefore
  // has a finite cost, while ten more push the total to infinity, which JSON has no number for.
  write_file(dir.path() / "pricing.json", R"({"version": "huge", "collected": "2030-01-01",
      "search": {"default": {"per_unit": 1e308}}})");
  const DataDirSource source = [p = dir.path()] { return std::optional<std::filesystem::path>(p); };
  PriceCache prices(source);
  LedgerCache ledger(source, prices);
  ledger.record_search_usage("linkup", 1);
  // The finite first write is the baseline; the second recording must leave it byte for byte, even
  // though the tally in memory has moved on.
  const std::string before = read_file(dir.path() / "usage.json");
  ledger.record_search_usage("linkup", 10);
  EXPECT_EQ(read_file(dir.path() / "usage.json"), before);
  EXPECT_TRUE(json::read_text<Ledger>(before).ok());
}

TEST(UsageLedger, ConcurrentRecordingsAreAllCounted) {
  UsageFixture usage;
  std::vector<std::thread> threads;
  // 8 threads with 25 rounds make 200 rounds: 200 * 1 input tokens and 200 * 2 = 400 output
  // tokens. The four even threads search with linkup, giving 4 * 25 = 100, and the odd ones with
  // staan, giving another 100.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&usage, t] {
      for (int i = 0; i < 25; ++i) {
        usage.ledger().record_ai_usage("glm-5.2", 1, 2);
        usage.ledger().record_search_usage(t % 2 == 0 ? "linkup" : "staan", 1);
        (void)usage.ledger().summary();
      }
    });
  }
  for (std::thread& thread : threads) {
    // Joining before the summary is read makes the totals final; it also keeps the threads from
    // outliving the fixture they capture by reference.
    thread.join();
  }
  const UsageSummary summary = usage.ledger().summary();
  EXPECT_EQ(summary.this_month.ai.input_tokens, 200u);
  EXPECT_EQ(summary.this_month.ai.output_tokens, 400u);
  EXPECT_EQ(summary.this_month.search_by_provider.at("linkup").count, 100u);
  // The totals above could come from memory alone. After the restart they come from usage.json, so
  // the last write must hold all 200 searches and not an older state from a slower thread.
  usage.restart();
  EXPECT_EQ(usage.ledger().summary().this_month.search.searches, 200u);
}

} // namespace
} // namespace quenbrix
