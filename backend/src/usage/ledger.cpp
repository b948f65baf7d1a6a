/*
 * Keeps usage totals in memory by month key and rewrites the whole JSON file after a recording or
 * a reset. A recording prices its event first, then takes mutex_, gets the month through
 * current_month(), adds to it and calls save(). The file is read lazily by loaded(), which also
 * settles the folder and notes an unreadable file that save() has to move aside before it writes.
 * summary() adds the months up afresh on each call, so no all-time total is stored that could
 * drift from them.
 */
#include "usage/ledger.h"

#include <cmath>
#include <system_error>

#include "pricing/price_lookup.h"
#include "storage/atomic_write.h"
#include "storage/data_dir.h"
#include "storage/path_locks.h"
#include "storage/text_file.h"
#include "text/unicode_text.h"
#include "usage/month_key.h"
#include "json/json_writer.h"

namespace quenbrix {

// The schema is a function-local static: built on first use, thread-safely, and valid by reference
// afterwards. The strings are the keys in usage.json, so changing one changes the file format.
const json::RecordSchema<ProviderTally>& json::RecordTraits<ProviderTally>::schema() {
  static const RecordSchema<ProviderTally> schema{
      "ProviderTally",
      {
          field("input_tokens", &ProviderTally::input_tokens),
          field("output_tokens", &ProviderTally::output_tokens),
          field("images", &ProviderTally::images),
          field("searches", &ProviderTally::searches),
          field("cost", &ProviderTally::cost),
      }};
  return schema;
}

const json::RecordSchema<CategoryUsage>& json::RecordTraits<CategoryUsage>::schema() {
  static const RecordSchema<CategoryUsage> schema{"CategoryUsage",
                                                  {
                                                      field("count", &CategoryUsage::count),
                                                      field("cost", &CategoryUsage::cost),
                                                  }};
  return schema;
}

const json::RecordSchema<MonthUsage>& json::RecordTraits<MonthUsage>::schema() {
  static const RecordSchema<MonthUsage> schema{
      "MonthUsage",
      {
          field("ai", &MonthUsage::ai),
          field("image", &MonthUsage::image),
          field("search", &MonthUsage::search),
          field("image_by_provider", &MonthUsage::image_by_provider),
          field("search_by_provider", &MonthUsage::search_by_provider),
      }};
  return schema;
}

const json::RecordSchema<Ledger>& json::RecordTraits<Ledger>::schema() {
  static const RecordSchema<Ledger> schema{"Ledger", {field("months", &Ledger::months)}};
  return schema;
}

const json::RecordSchema<UsageSummary>& json::RecordTraits<UsageSummary>::schema() {
  static const RecordSchema<UsageSummary> schema{"UsageSummary",
                                                 {
                                                     field("month", &UsageSummary::month),
                                                     field("this_month", &UsageSummary::this_month),
                                                     field("all_time", &UsageSummary::all_time),
                                                     field("pricing", &UsageSummary::pricing),
                                                 }};
  return schema;
}

LoadedLedger load_ledger(const std::optional<std::filesystem::path>& folder) {
  LoadedLedger loaded;
  if (!folder) {
    return loaded;
  }
  const std::filesystem::path path = *folder / kLedgerFile;
  std::error_code error;
  // symlink_status looks at the link itself, so a dangling link still counts as something standing
  // there and ends up flagged as unreadable instead of being taken for an absent file.
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::exists(status)) {
    return loaded;
  }
  Result<std::string> bytes = read_file_bytes(path);
  if (bytes && bytes->empty()) {
    // Nothing to lose: an empty file is simply replaced.
    return loaded;
  }
  // A failed read, invalid UTF-8 and text that is not a Ledger all fall through to the flag below;
  // the caller gets an empty ledger in each case.
  if (bytes && text::is_valid_utf8(*bytes)) {
    if (Result<Ledger> ledger = json::read_text<Ledger>(*bytes); ledger) {
      loaded.ledger = std::move(ledger).value();
      return loaded;
    }
  }
  loaded.unreadable_file = true;
  return loaded;
}

namespace {

bool finite_costs(const Ledger& ledger) {
  for (const auto& [key, month] : ledger.months) {
    if (!std::isfinite(month.ai.cost) || !std::isfinite(month.image.cost) ||
        !std::isfinite(month.search.cost)) {
      return false;
    }
    // Iterating over pointers visits both provider maps without copying them.
    for (const auto* by_provider : {&month.image_by_provider, &month.search_by_provider}) {
      for (const auto& [provider, usage] : *by_provider) {
        if (!std::isfinite(usage.cost)) {
          return false;
        }
      }
    }
  }
  return true;
}

void add_to(CategoryUsage& entry, std::uint64_t count, double cost) {
  entry.count += count;
  entry.cost += cost;
}

} // namespace

Result<std::string> ledger_to_json(const Ledger& ledger) {
  if (!finite_costs(ledger)) {
    return fail("a cost is not a finite number");
  }
  return json::write_record_pretty(ledger);
}

// Numbering starts at 2: with usage.unreadable.json and usage.unreadable-2.json present the answer
// is usage.unreadable-3.json. The name is free only at the moment of the check, so save() asks
// while it holds the store lock.
std::filesystem::path keep_aside_path(const std::filesystem::path& folder) {
  std::filesystem::path candidate = folder / "usage.unreadable.json";
  for (int n = 2;; ++n) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) {
      return candidate;
    }
    candidate = folder / ("usage.unreadable-" + std::to_string(n) + ".json");
  }
}

// prices is kept by reference and must outlive this object. No file is read here; that waits for
// loaded().
LedgerCache::LedgerCache(DataDirSource data_dir, PriceCache& prices, Clock clock)
    : data_dir_(std::move(data_dir)), prices_(prices), clock_(std::move(clock)) {}

// An empty result counts as loaded too. If data_dir_ gives no folder on the first call it is not
// asked again, and this object then counts in memory only.
Ledger& LedgerCache::loaded() {
  if (!ledger_) {
    folder_ = data_dir_();
    LoadedLedger found = load_ledger(folder_);
    ledger_ = std::move(found.ledger);
    keep_aside_pending_ = found.unreadable_file;
  }
  return *ledger_;
}

// Needs loaded() to have run, because ledger_ is dereferenced unchecked. A save that gives up
// leaves memory ahead of the disk; the next one that succeeds catches up, since the whole ledger
// is written.
void LedgerCache::save() {
  if (!folder_) {
    return;
  }
  const std::filesystem::path path = *folder_ / kLedgerFile;
  // Built before anything on disk is touched, so a refused ledger leaves the old file and the
  // pending move as they were.
  Result<std::string> bytes = ledger_to_json(*ledger_);
  if (!bytes) {
    return;
  }
  const std::unique_lock store = lock_store(path);
  if (keep_aside_pending_) {
    // The history that could not be read is moved, not overwritten; until that succeeds
    // nothing is written over it.
    std::error_code error;
    std::filesystem::rename(path, keep_aside_path(*folder_), error);
    // A rename also fails when the file has gone meanwhile; then there is nothing to keep and the
    // write goes on. If the file is still there, the flag stays set and the next save tries the
    // move again.
    if (error && std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
      return;
    }
    keep_aside_pending_ = false;
  }
  (void)write_atomic(path, *bytes);
}

// The month is taken from the clock at each call, and operator[] creates a zeroed entry for a new
// one. The reference stays valid while other months are added but not after reset(), so use it
// only under mutex_.
MonthUsage& LedgerCache::current_month() {
  return loaded().months[month_key_at(clock_())];
}

void LedgerCache::record_ai_usage(std::string_view model, std::uint64_t input_tokens,
                                  std::uint64_t output_tokens) noexcept {
  if (input_tokens == 0 && output_tokens == 0) {
    return;
  }
  try {
    // Priced before the lock and before any count changes: if this throws, the ledger is
    // untouched.
    const double amount = token_cost(prices_.load(), model, input_tokens, output_tokens);
    std::lock_guard guard(mutex_);
    ProviderTally& ai = current_month().ai;
    ai.input_tokens += input_tokens;
    ai.output_tokens += output_tokens;
    ai.cost += amount;
    save();
  } catch (...) {
    // Recording never fails its caller.
  }
}

// provider picks the row and price_key picks the rate, so the two may differ. The same count and
// amount go to the month's total and to the provider's row, which keeps them in step.
void LedgerCache::record_image_usage(std::string_view provider, std::string_view price_key,
                                     std::uint64_t count) noexcept {
  if (count == 0) {
    return;
  }
  try {
    const double amount = image_cost(prices_.load(), price_key, count);
    std::lock_guard guard(mutex_);
    MonthUsage& month = current_month();
    month.image.images += count;
    month.image.cost += amount;
    add_to(month.image_by_provider[std::string(provider)], count, amount);
    save();
  } catch (...) {
    // Recording never fails its caller.
  }
}

void LedgerCache::record_search_usage(std::string_view provider, std::uint64_t count) noexcept {
  if (count == 0) {
    return;
  }
  try {
    const double amount = search_cost(prices_.load(), provider, count);
    std::lock_guard guard(mutex_);
    MonthUsage& month = current_month();
    month.search.searches += count;
    month.search.cost += amount;
    add_to(month.search_by_provider[std::string(provider)], count, amount);
    save();
  } catch (...) {
    // Recording never fails its caller.
  }
}

UsageSummary LedgerCache::summary() {
  UsageSummary summary;
  summary.month = month_key_at(clock_());
  std::lock_guard guard(mutex_);
  const Ledger& ledger = loaded();
  // find, not operator[], so that looking at a month without usage does not create it; this_month
  // then stays all zeros.
  if (const auto it = ledger.months.find(summary.month); it != ledger.months.end()) {
    summary.this_month = it->second;
  }
  MonthUsage& all = summary.all_time;
  for (const auto& [key, month] : ledger.months) {
    all.ai.input_tokens += month.ai.input_tokens;
    all.ai.output_tokens += month.ai.output_tokens;
    all.ai.cost += month.ai.cost;
    all.image.images += month.image.images;
    all.image.cost += month.image.cost;
    all.search.searches += month.search.searches;
    all.search.cost += month.search.cost;
    // operator[] starts a provider at zero when it is first met: 2 images in one month and 3 in
    // another give a count of 5.
    for (const auto& [provider, usage] : month.image_by_provider) {
      add_to(all.image_by_provider[provider], usage.count, usage.cost);
    }
    for (const auto& [provider, usage] : month.search_by_provider) {
      add_to(all.search_by_provider[provider], usage.count, usage.cost);
    }
  }
  // Ledger lock first, price-table lock second: the one order both are ever taken in.
  summary.pricing = pricing_info(prices_.load());
  return summary;
}

void LedgerCache::reset() {
  std::lock_guard guard(mutex_);
  // Going through loaded() first matters even though the months are dropped: it sets folder_ and
  // notices an unreadable file, which save() then moves aside instead of overwriting.
  loaded().months.clear();
  save();
}

LedgerCache& process_ledger() {
  // Never destroyed: workers may still record while the process exits.
  static LedgerCache* const ledger = new LedgerCache(recorded_data_dir, process_price_cache());
  return *ledger;
}

UsageSummary get_usage_summary() {
  return process_ledger().summary();
}

void reset_usage() {
  process_ledger().reset();
}

CommandAnswer get_usage_summary_command(const CommandArgs&, CommandEnv&) {
  return json::encode(get_usage_summary());
}

CommandAnswer reset_usage_command(const CommandArgs&, CommandEnv&) {
  reset_usage();
  return json::OrderedJson(nullptr);
}

} // namespace quenbrix
