#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "command/command_body.h"
#include "core/result.h"
#include "pricing/price_table.h"
#include "json/strict_reader.h"

namespace quenbrix {

// One shape for the three tallies of a month; the fields a tally does not use stay 0.
struct ProviderTally {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t images = 0;
  std::uint64_t searches = 0;
  double cost = 0;
};

struct CategoryUsage {
  std::uint64_t count = 0;
  double cost = 0;
};

struct MonthUsage {
  ProviderTally ai;
  ProviderTally image;
  ProviderTally search;
  std::map<std::string, CategoryUsage> image_by_provider;
  std::map<std::string, CategoryUsage> search_by_provider;
};

// usage.json: one entry per UTC month ("YYYY-MM") in which anything was recorded. Costs
// are in the display currency in force when each item was recorded, never re-priced.
struct Ledger {
  std::map<std::string, MonthUsage> months;
};

struct UsageSummary {
  std::string month;
  MonthUsage this_month;
  MonthUsage all_time;
  PricingInfo pricing;
};

inline constexpr const char* kLedgerFile = "usage.json";

// What was found in a folder's usage.json.
struct LoadedLedger {
  Ledger ledger;
  // A file stood there but did not read as a ledger; it must be kept before it is replaced.
  bool unreadable_file = false;
};

// Reads usage.json in the folder; a missing, unreadable or malformed file gives an empty
// ledger, silently.
LoadedLedger load_ledger(const std::optional<std::filesystem::path>& folder);

// The file's bytes, or a failure when the ledger cannot be written faithfully (a cost that
// is not a finite number would come out as an unreadable file).
Result<std::string> ledger_to_json(const Ledger& ledger);

// Where an unreadable usage.json is moved before the ledger is first written over it:
// usage.unreadable.json, or usage.unreadable-N.json when earlier copies are there.
std::filesystem::path keep_aside_path(const std::filesystem::path& folder);

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The ledger of one data folder, read at most once and rewritten whole after every change.
// Recordings price their event with the price cache before they take the ledger lock; the
// summary takes the price-table lock while it holds the ledger lock, never the other way.
class LedgerCache {
public:
  LedgerCache(
      DataDirSource data_dir, PriceCache& prices,
      Clock clock = [] { return std::chrono::system_clock::now(); });

  // These never fail their caller: whatever goes wrong is ignored.
  void record_ai_usage(std::string_view model, std::uint64_t input_tokens,
                       std::uint64_t output_tokens) noexcept;
  void record_image_usage(std::string_view provider, std::string_view price_key,
                          std::uint64_t count) noexcept;
  void record_search_usage(std::string_view provider, std::uint64_t count) noexcept;

  UsageSummary summary();
  void reset();

private:
  // Both run with mutex_ held.
  Ledger& loaded();
  void save();
  MonthUsage& current_month();

  DataDirSource data_dir_;
  PriceCache& prices_;
  Clock clock_;
  std::mutex mutex_; // the ledger lock
  std::optional<Ledger> ledger_;
  // The folder the ledger was read from; it is written only there, so a file that was never
  // read is never overwritten.
  std::optional<std::filesystem::path> folder_;
  bool keep_aside_pending_ = false;
};

// The process-wide ledger, reading the folder recorded at start-up.
LedgerCache& process_ledger();

UsageSummary get_usage_summary();
void reset_usage();

CommandAnswer get_usage_summary_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer reset_usage_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix

template <> struct quenbrix::json::RecordTraits<quenbrix::ProviderTally> {
  static const RecordSchema<ProviderTally>& schema();
};
template <> struct quenbrix::json::RecordTraits<quenbrix::CategoryUsage> {
  static const RecordSchema<CategoryUsage>& schema();
};
template <> struct quenbrix::json::RecordTraits<quenbrix::MonthUsage> {
  static const RecordSchema<MonthUsage>& schema();
};
template <> struct quenbrix::json::RecordTraits<quenbrix::Ledger> {
  static const RecordSchema<Ledger>& schema();
};
template <> struct quenbrix::json::RecordTraits<quenbrix::UsageSummary> {
  static const RecordSchema<UsageSummary>& schema();
};
