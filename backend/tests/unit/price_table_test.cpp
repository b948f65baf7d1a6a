/*
 * Checks how the price table in force is chosen, saved and reported. A PriceCache gets its folder
 * from a function that returns an optional path, weighs the pricing.json found there against the
 * built-in table on its first load, and then keeps that choice; a successful save replaces both
 * the file and the choice. The built-in table is dated 2026-07-24, and the tests pick dates on
 * either side of it to act as older or newer. Some tests skip the cache and read tables straight
 * from JSON text, which pins the parsing rules and the error wording.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pricing/price_lookup.h"
#include "pricing/price_table.h"
#include "support/test_app.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The path is copied into the lambda, so the returned source holds no reference to dir.
DataDirSource folder_of(const TempDir& dir) {
  return [path = dir.path()] { return std::optional<std::filesystem::path>(path); };
}
// The source can still be called but yields an empty optional, as when the data folder is not
// known.
DataDirSource no_folder() {
  return [] { return std::optional<std::filesystem::path>(); };
}

// Golden texts are compared as whole strings, so a change in key order, spacing or number format
// fails the test.
std::string golden(const std::string& name) {
  return read_file(std::filesystem::path(QUENBRIX_TEST_DATA_DIR) / "pricing" / name);
}

// Sets the version and the date and leaves the other fields at their defaults. The version is
// derived from the date, so a table dated 2026-10-01 can be recognised later as "v-2026-10-01".
PriceTable table_dated(const std::string& collected) {
  PriceTable table;
  table.version = "v-" + collected;
  table.collected = collected;
  return table;
}

// New built-in prices mean changing this test, its golden file and the other tests here that use
// 2026-07-24 as the boundary between older and newer.
TEST(PriceTable, BuiltInPricingInfoIsWhatThePageIsSent) {
  const PricingInfo info = pricing_info(builtin_price_table());
  EXPECT_EQ(info.version, "2026-07-24");
  EXPECT_EQ(info.collected, "2026-07-24");
  EXPECT_EQ(info.currency, "EUR");
  EXPECT_TRUE(info.converts_currency);
  EXPECT_EQ(info.sources.size(), 6u);
  EXPECT_EQ(info.free.size(), 6u);
  EXPECT_EQ(json::write_record_compact(info), golden("builtin_pricing_info.json"));
}

// Rates carry their own currency, so one map can mix them: among the image rates flux.2-max is in
// USD and ovh-sdxl in EUR. A key that is gone makes at() throw, which also fails the test.
TEST(PriceTable, BuiltInTableHoldsEveryRowInItsCurrency) {
  const PriceTable table = builtin_price_table();
  EXPECT_EQ(table.fx, (std::map<std::string, double>{{"EUR", 1.0}, {"USD", 0.92}}));
  ASSERT_EQ(table.ai.size(), 3u);
  EXPECT_EQ(table.ai.at("mistral-small-3.1-24b-instruct-2503").output_per_mtok, 0.35);
  ASSERT_EQ(table.image.size(), 8u);
  EXPECT_EQ(table.image.at("flux.2-max").per_unit, 0.07);
  EXPECT_EQ(table.image.at("flux.2-max").currency, "USD");
  EXPECT_EQ(table.image.at("ovh-sdxl").currency, "EUR");
  ASSERT_EQ(table.search.size(), 4u);
  EXPECT_EQ(table.search.at("linkup").currency, "USD");
  for (const auto& [name, address] : table.sources) {
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test and 0 means it matched.
    EXPECT_EQ(address.rfind("https://", 0), 0u) << name;
  }
}

// The date that load() reports shows which table won.
struct SelectionCase {
  std::string name;
  std::optional<std::string> file; // none: no pricing.json
  std::string collected_in_force;
};

// A longer date with the same beginning counts as later, as in a text comparison:
// "2026-07-24T12:00" beats "2026-07-24", while an equal date leaves the built-in table in force. A
// file that cannot be read in full is ignored as a whole, even when dated 2027: one rate without
// its output price is enough to drop it.
TEST(PriceTable, StoredTableIsInForceOnlyWhenCollectedLater) {
  const std::string later_table = R"({"version": "later", "collected": "2026-08-01",
    "ai": {"glm-5.2": {"input_per_mtok": 2, "output_per_mtok": 6}}})";
  const std::vector<SelectionCase> cases = {
      {"no file", std::nullopt, "2026-07-24"},
      {"same date as built-in", R"({"version": "x", "collected": "2026-07-24"})", "2026-07-24"},
      {"later date", later_table, "2026-08-01"},
      {"built-in date and longer", R"({"version": "x", "collected": "2026-07-24T12:00"})",
       "2026-07-24T12:00"},
      {"earlier date", R"({"version": "x", "collected": "2026-07-23"})", "2026-07-24"},
      {"not JSON", "<html>prices</html>", "2026-07-24"},
      {"without collected", R"({"version": "x"})", "2026-07-24"},
      {"not UTF-8", "{\"version\": \"\xff\", \"collected\": \"2027-01-01\"}", "2026-07-24"},
      {"with a byte-order mark", "\xEF\xBB\xBF{\"version\": \"x\", \"collected\": \"2027-01-01\"}",
       "2026-07-24"},
      {"trailing text", R"({"version": "x", "collected": "2027-01-01"} x)", "2026-07-24"},
      {"rate without output price",
       R"({"version": "x", "collected": "2027-01-01", "ai": {"m": {"input_per_mtok": 1}}})",
       "2026-07-24"},
  };
  // A cache keeps its first choice, so every case needs a new one, with a folder of its own.
  for (const SelectionCase& c : cases) {
    TempDir dir;
    if (c.file) {
      write_file(dir.path() / "pricing.json", *c.file);
    }
    PriceCache cache(folder_of(dir));
    EXPECT_EQ(cache.load().collected, c.collected_in_force) << c.name;
    // Loading must not alter the stored file, not even one it rejects. For an absent file
    // read_file gives "<missing>", which also shows that load() did not create one.
    EXPECT_EQ(read_file(dir.path() / "pricing.json"), c.file.value_or("<missing>")) << c.name;
  }
}

// A stored table replaces the built-in one as a whole; nothing is merged in. The built-in table
// has three AI models and eight image rates, and here one model and no image rate remain.
TEST(PriceTable, LaterStoredTableBringsAllItsRates) {
  TempDir dir;
  write_file(dir.path() / "pricing.json", R"({"version": "later", "collected": "2026-08-01",
    "ai": {"glm-5.2": {"input_per_mtok": 2, "output_per_mtok": 6}}})");
  PriceCache cache(folder_of(dir));
  const PriceTable table = cache.load();
  EXPECT_EQ(table.version, "later");
  ASSERT_EQ(table.ai.size(), 1u);
  EXPECT_EQ(table.ai.at("glm-5.2").input_per_mtok, 2.0);
  EXPECT_TRUE(table.image.empty());
  // No display_currency and no currency keys: everything is EUR and unconverted.
  EXPECT_EQ(table.display_currency, "EUR");
  EXPECT_EQ(table.ai.at("glm-5.2").currency, "EUR");
  // One million input tokens at 2 plus one million output tokens at 6 make 8.
  EXPECT_DOUBLE_EQ(token_cost(table, "glm-5.2", 1'000'000, 1'000'000), 8.0);
}

// The first load finds no file and settles on the built-in table. The file written afterwards is
// not considered by this cache, although its date of 2030 would win in a new one.
TEST(PriceTable, TheChoiceIsMadeOncePerCache) {
  TempDir dir;
  PriceCache cache(folder_of(dir));
  EXPECT_EQ(cache.load().collected, "2026-07-24");
  write_file(dir.path() / "pricing.json", R"({"version": "x", "collected": "2030-01-01"})");
  EXPECT_EQ(cache.load().collected, "2026-07-24");
}

// The column is where the reader stood when it noticed the problem. A missing field shows only at
// the closing brace, so {"version": "x"}, 16 characters long, gives column 16.
TEST(PriceTable, ReaderTextsNameTheFaultyKeyOrRecord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version": "x"})", "missing field `collected` at line 1 column 16"},
      {R"({"version": "x", "collected": "d", "ai": {"m": {"input_per_mtok": 1, "output_per_mtok": 2, "currency": "EUR", "currency": "USD"}}})",
       "duplicate field `currency` at line 1 column 120"},
      {R"({"version": "x", "collected": "d", "ai": {"m": {"input_per_mtok": 1}}})",
       "missing field `output_per_mtok` at line 1 column 68"},
      {R"({"version": "x", "collected": "d", "ai": {"m": 3}})",
       "invalid type: integer `3`, expected struct TokenRate at line 1 column 48"},
      {R"({"version": "x", "collected": "d", "search": {"m": "free"}})",
       "invalid type: string \"free\", expected struct UnitRate at line 1 column 57"},
      {R"("prices")",
       "invalid type: string \"prices\", expected struct PriceTable at line 1 column 8"},
  };
  for (const auto& [text, expected] : cases) {
    Result<PriceTable> read = json::read_text<PriceTable>(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error(), expected);
  }
}

// In a free-form map such as fx a repeated key is accepted and the last value wins, here 0.5,
// whereas a repeated field of a rate record is an error. The integer 1 must still be accepted as a
// number, and an unknown key is skipped whatever its value holds.
TEST(PriceTable, RepeatedMapKeyKeepsTheLastValueAndIntegersAreNumbers) {
  Result<PriceTable> read = json::read_text<PriceTable>(
      R"({"version": "x", "collected": "d", "fx": {"USD": 1, "USD": 0.5}, "unknown": [1]})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->fx.at("USD"), 0.5);
}

// The flag is true as soon as fx has a key other than the display currency. The match is by exact
// case, so "eur" counts as different from "EUR"; an empty fx means no conversion.
TEST(PriceTable, ConvertsCurrencyWhenFxNamesAnotherCurrency) {
  const std::vector<std::tuple<std::map<std::string, double>, std::string, bool>> cases = {
      {{{"EUR", 1.0}}, "EUR", false}, {{}, "EUR", false},
      {{{"eur", 1.0}}, "EUR", true},  {{{"EUR", 1.0}, {"USD", 0.92}}, "EUR", true},
      {{{"USD", 1.0}}, "USD", false},
  };
  for (const auto& [fx, display, converts] : cases) {
    PriceTable table = table_dated("2026-01-01");
    table.fx = fx;
    table.display_currency = display;
    EXPECT_EQ(pricing_info(table).converts_currency, converts) << display << " " << fx.size();
  }
}

// The unknown keys "extra" and "future" sit at two depths, so both the table and its rate records
// have to drop them. The quotes in the version and the é in the address test how text is escaped
// on the way out.
TEST(PriceTable, SavedPricingJsonIsPrettyWithEveryFieldAndNoUnknownKeys) {
  TempDir dir;
  PriceCache cache(folder_of(dir));
  Result<PriceTable> fetched = json::read_text<PriceTable>(R"({
    "version": "2026-09 \"autumn\"", "collected": "2026-09-01", "extra": {"ignored": true},
    "fx": {"USD": 0.9},
    "sources": {"scaleway": "https://example.test/é"},
    "ai": {"glm-5.2": {"input_per_mtok": 1.80, "output_per_mtok": 5, "future": 1}},
    "image": {"custom": {"per_unit": 0}},
    "search": {"linkup": {"per_unit": 0.005, "currency": "USD"}}
  })");
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  Result<PricingInfo> saved = cache.save(*fetched);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(read_file(dir.path() / "pricing.json"), golden("saved_pricing.json"));
  // A finished save must leave no temporary file in the folder.
  EXPECT_EQ(testing::temporary_files(dir.path()), std::vector<std::string>{});
}

// The date is checked before anything is written: the file stays absent and the table in force
// stays the same.
TEST(PriceTable, SavingAnOlderTableFailsAndChangesNothing) {
  TempDir dir;
  PriceCache cache(folder_of(dir));
  Result<PricingInfo> saved = cache.save(table_dated("2026-07-01"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "The fetched prices (2026-07-01) are older than the ones in use "
                           "(2026-07-24); keeping the current prices.");
  EXPECT_EQ(read_file(dir.path() / "pricing.json"), "<missing>");
  EXPECT_EQ(cache.load().version, "2026-07-24");
}

// Saving and loading treat a tie differently. save() accepts an equal date and puts the table in
// force, but a new cache prefers the built-in table on equal dates, even though the saved file is
// there.
TEST(PriceTable, SavingTheSameDateIsInForceAtOnceButNotAfterRestart) {
  TempDir dir;
  PriceCache cache(folder_of(dir));
  PriceTable same = table_dated("2026-07-24");
  same.version = "refetched";
  Result<PricingInfo> saved = cache.save(same);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->version, "refetched");
  EXPECT_EQ(cache.load().version, "refetched");
  EXPECT_NE(read_file(dir.path() / "pricing.json"), "<missing>");

  // A second cache on the same folder acts as a restart, because the choice lives in the cache
  // object.
  PriceCache restarted(folder_of(dir));
  EXPECT_EQ(restarted.load().version, "2026-07-24");
}

// The inner scope ends the first cache before the second one reads, so the file is all that
// carries the table over.
TEST(PriceTable, SavedLaterTableIsInForceAfterRestart) {
  TempDir dir;
  {
    PriceCache cache(folder_of(dir));
    ASSERT_TRUE(cache.save(table_dated("2026-10-01")).ok());
  }
  PriceCache restarted(folder_of(dir));
  EXPECT_EQ(restarted.load().version, "v-2026-10-01");
}

// The two errors show the order of the checks: an older table is refused for its date even without
// a folder, and only a newer one gets as far as needing the folder.
TEST(PriceTable, WithoutDataFolderSavesFailAsNotReadyOrOlder) {
  PriceCache cache(no_folder());
  Result<PricingInfo> newer = cache.save(table_dated("2026-08-01"));
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.error(), "App data directory is not ready.");
  EXPECT_EQ(cache.load().collected, "2026-07-24");
  Result<PricingInfo> older = cache.save(table_dated("2026-07-01"));
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.error().rfind("The fetched prices (2026-07-01) are older", 0), 0u);
}

// The folder "gone" is never created and save() does not make it, so the write fails. The table in
// force may change only once the file is written; otherwise memory would run ahead of the disk.
TEST(PriceTable, FailedWriteGivesTheFileErrorAndKeepsTheTableInForce) {
  TempDir dir;
  const std::filesystem::path missing = dir.path() / "gone";
  PriceCache cache([missing] { return std::optional<std::filesystem::path>(missing); });
  Result<PricingInfo> saved = cache.save(table_dated("2026-08-01"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(cache.load().collected, "2026-07-24");
}

// The outcome must not depend on the order of the threads. The dates are all later than the
// built-in one, and day 24 is the latest, so its save is accepted whenever it runs; an earlier day
// that comes after it is refused, which is why single results are ignored.
TEST(PriceTable, OverlappingSavesLeaveTheLatestTableInForceAndOnDisk) {
  TempDir dir;
  PriceCache cache(folder_of(dir));
  std::vector<std::thread> threads;
  for (int day = 1; day <= 24; ++day) {
    // The day is captured by value because the loop goes on changing it; the cache may be captured
    // by reference because the threads are joined before it goes out of scope.
    threads.emplace_back([&cache, day] {
      // The zero keeps text order equal to date order: without it "2026-08-5" would rank above
      // "2026-08-24".
      const std::string date = "2026-08-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
      (void)cache.save(table_dated(date));
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(cache.load().collected, "2026-08-24");
  // The file is checked as well as the cache, since overlapping saves could leave the two with
  // different tables.
  Result<PriceTable> on_disk = json::read_text<PriceTable>(read_file(dir.path() / "pricing.json"));
  ASSERT_TRUE(on_disk.ok()) << on_disk.error();
  EXPECT_EQ(on_disk->collected, "2026-08-24");
}

} // namespace
} // namespace quenbrix
