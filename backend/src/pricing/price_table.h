#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "json/strict_reader.h"

namespace quenbrix {

// Where a cache finds the data folder; none while the folder is not ready.
using DataDirSource = std::function<std::optional<std::filesystem::path>()>;

// The currency every rate and the display currency default to.
std::string default_currency();

struct TokenRate {
  double input_per_mtok = 0;
  double output_per_mtok = 0;
  std::string currency = default_currency();
};

struct UnitRate {
  double per_unit = 0;
  std::string currency = default_currency();
};

// What things cost, in which currency, and how other currencies convert into the one the
// user sees. Map keys match byte for byte; the row "default" serves names not listed.
struct PriceTable {
  std::string version;
  std::string collected;
  std::string display_currency = default_currency();
  std::map<std::string, double> fx;
  std::map<std::string, std::string> sources;
  std::map<std::string, std::string> free;
  std::map<std::string, TokenRate> ai;
  std::map<std::string, UnitRate> image;
  std::map<std::string, UnitRate> search;
};

// The facts of a table that the usage view shows.
struct PricingInfo {
  std::string version;
  std::string collected;
  std::string currency;
  bool converts_currency = false;
  std::map<std::string, std::string> sources;
  std::map<std::string, std::string> free;
};

// The price list compiled into the program.
std::string_view builtin_price_text();
PriceTable builtin_price_table();

PricingInfo pricing_info(const PriceTable& table);

// Collection dates compare byte by byte; a text that begins another is the earlier one.
bool collected_earlier(std::string_view a, std::string_view b);

// pricing.json as written: pretty, every field, no line end after the last brace.
std::string price_table_to_json(const PriceTable& table);

// The table in force for one data folder. It is chosen once, from the built-in table and
// a later pricing.json, and replaced by each successful save.
class PriceCache {
public:
  explicit PriceCache(DataDirSource data_dir);

  // A copy of the table in force; never fails.
  PriceTable load();
  // Stores a fetched table unless it is older than the one in force.
  Result<PricingInfo> save(PriceTable fetched);

private:
  PriceTable choose_table() const;

  DataDirSource data_dir_;
  std::mutex mutex_; // the price-table lock: guards table_ only
  std::optional<PriceTable> table_;
  // Held across a whole save so that two refreshes cannot cross: compare, write and
  // replace happen as one step. Never taken while mutex_ is held.
  std::mutex save_mutex_;
};

// The process-wide cache, reading the folder recorded at start-up.
PriceCache& process_price_cache();

PriceTable load_price_table();
Result<PricingInfo> save_price_table(PriceTable fetched);

} // namespace quenbrix

template <> struct quenbrix::json::RecordTraits<quenbrix::TokenRate> {
  static const RecordSchema<TokenRate>& schema();
};
template <> struct quenbrix::json::RecordTraits<quenbrix::UnitRate> {
  static const RecordSchema<UnitRate>& schema();
};
template <> struct quenbrix::json::RecordTraits<quenbrix::PriceTable> {
  static const RecordSchema<PriceTable>& schema();
};
template <> struct quenbrix::json::RecordTraits<quenbrix::PricingInfo> {
  static const RecordSchema<PricingInfo>& schema();
};
