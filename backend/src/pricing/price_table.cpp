/*
 * Keeps the price table in force, choosing between the one built into the program and the one
 * stored in pricing.json. The schemas at the top drive both parsing and writing. PriceCache makes
 * its choice on the first load and hands out copies from then on, until save puts a fetched table
 * in its place. The collected date decides each contest between two tables, and two mutexes keep
 * slow saves from holding up readers.
 */
#include "pricing/price_table.h"

#include <cstdlib>

#include "storage/atomic_write.h"
#include "storage/data_dir.h"
#include "storage/text_file.h"
#include "json/json_writer.h"

namespace quenbrix {

// The schema is a function-local static, built on the first call and shared afterwards; C++ makes
// that first build happen once even when threads race. Both rates are required, so a row lacking
// one fails to parse instead of being priced in part.
const json::RecordSchema<TokenRate>& json::RecordTraits<TokenRate>::schema() {
  static const RecordSchema<TokenRate> schema{
      "TokenRate",
      {
          required_field("input_per_mtok", &TokenRate::input_per_mtok),
          required_field("output_per_mtok", &TokenRate::output_per_mtok),
          field("currency", &TokenRate::currency),
      }};
  return schema;
}

const json::RecordSchema<UnitRate>& json::RecordTraits<UnitRate>::schema() {
  static const RecordSchema<UnitRate> schema{"UnitRate",
                                             {
                                                 required_field("per_unit", &UnitRate::per_unit),
                                                 field("currency", &UnitRate::currency),
                                             }};
  return schema;
}

// The collected date is required because choose_table and save compare tables by it. The rate maps
// are not, so a list may leave one out; lookups in an empty map find no default row and cost 0.
const json::RecordSchema<PriceTable>& json::RecordTraits<PriceTable>::schema() {
  static const RecordSchema<PriceTable> schema{
      "PriceTable",
      {
          required_field("version", &PriceTable::version),
          required_field("collected", &PriceTable::collected),
          field("display_currency", &PriceTable::display_currency),
          field("fx", &PriceTable::fx),
          field("sources", &PriceTable::sources),
          field("free", &PriceTable::free),
          field("ai", &PriceTable::ai),
          field("image", &PriceTable::image),
          field("search", &PriceTable::search),
      }};
  return schema;
}

const json::RecordSchema<PricingInfo>& json::RecordTraits<PricingInfo>::schema() {
  static const RecordSchema<PricingInfo> schema{
      "PricingInfo",
      {
          field("version", &PricingInfo::version),
          field("collected", &PricingInfo::collected),
          field("currency", &PricingInfo::currency),
          field("converts_currency", &PricingInfo::converts_currency),
          field("sources", &PricingInfo::sources),
          field("free", &PricingInfo::free),
      }};
  return schema;
}

std::string default_currency() {
  return "EUR";
}

// The ai, image and search maps each carry a "default" row, which prices names that have no row of
// their own. Keep those rows when editing, or unknown names would cost 0 whatever the default rate
// was. The text must also keep to the PriceTable schema, since builtin_price_table aborts when it
// does not parse.
std::string_view builtin_price_text() {
  static constexpr std::string_view text = R"json({
  "version": "2026-07-24",
  "collected": "2026-07-24",
  "display_currency": "EUR",
  "fx": {
    "EUR": 1.0,
    "USD": 0.92
  },
  "sources": {
    "scaleway": "https://www.scaleway.com/en/pricing/model-as-a-service/",
    "bfl": "https://bfl.ai/pricing",
    "ovh": "https://www.ovhcloud.com/en/public-cloud/ai-endpoints/",
    "linkup": "https://www.linkup.so/",
    "staan": "https://staan.ai/",
    "fx": "https://www.ecb.europa.eu/stats/policy_and_exchange_rates/euro_reference_exchange_rates/html/index.en.html"
  },
  "free": {
    "scaleway": "1M tokens/month",
    "bfl": "none",
    "ovh": "rough estimate — OVHcloud bills by compute-time, no published per-image price; verify on your invoice",
    "linkup": "~$20 credit/month (~4,000 searches)",
    "staan": "1,000 searches/month",
    "searxng": "free (self-hosted)"
  },
  "ai": {
    "default": { "input_per_mtok": 1.80, "output_per_mtok": 5.50, "currency": "EUR" },
    "glm-5.2": { "input_per_mtok": 1.80, "output_per_mtok": 5.50, "currency": "EUR" },
    "mistral-small-3.1-24b-instruct-2503": { "input_per_mtok": 0.15, "output_per_mtok": 0.35, "currency": "EUR" }
  },
  "image": {
    "default": { "per_unit": 0.04, "currency": "USD" },
    "flux-pro-1.1": { "per_unit": 0.04, "currency": "USD" },
    "flux-pro-1.1-ultra": { "per_unit": 0.06, "currency": "USD" },
    "flux-pro": { "per_unit": 0.05, "currency": "USD" },
    "flux.2-pro": { "per_unit": 0.03, "currency": "USD" },
    "flux.2-max": { "per_unit": 0.07, "currency": "USD" },
    "ovh-sdxl": { "per_unit": 0.004, "currency": "EUR" },
    "custom": { "per_unit": 0.0, "currency": "EUR" }
  },
  "search": {
    "default": { "per_unit": 0.0, "currency": "EUR" },
    "linkup": { "per_unit": 0.005, "currency": "USD" },
    "staan": { "per_unit": 0.001, "currency": "EUR" },
    "searxng": { "per_unit": 0.0, "currency": "EUR" }
  }
})json";
  return text;
}

PriceTable builtin_price_table() {
  Result<PriceTable> table = json::read_text<PriceTable>(builtin_price_text());
  // The text is part of the program and a test reads it; a failure here is a build fault.
  if (!table) {
    std::abort();
  }
  return std::move(table).value();
}

PricingInfo pricing_info(const PriceTable& table) {
  PricingInfo info;
  info.version = table.version;
  info.collected = table.collected;
  info.currency = table.display_currency;
  // One foreign currency is enough to settle the answer. With EUR displayed, the EUR entry is
  // passed over and a USD entry sets the flag; a table listing EUR alone does not set it.
  for (const auto& [currency, rate] : table.fx) {
    if (currency != table.display_currency) {
      info.converts_currency = true;
      break;
    }
  }
  info.sources = table.sources;
  info.free = table.free;
  return info;
}

// Text order matches calendar order only while dates are written year first with zero-padded
// months and days: unpadded, month "9" would sort after "10". Equal dates are not earlier, so the
// result is false both ways round.
bool collected_earlier(std::string_view a, std::string_view b) {
  // std::string_view compares as unsigned bytes, the shorter prefix first.
  return a < b;
}

std::string price_table_to_json(const PriceTable& table) {
  return json::write_record_pretty(table);
}

namespace {

constexpr const char* kPricingFile = "pricing.json";

} // namespace

PriceCache::PriceCache(DataDirSource data_dir) : data_dir_(std::move(data_dir)) {}

// Falls back to the built-in table when the folder is unknown, the file cannot be read or its text
// does not parse, so the caller gets a usable table in each case. It takes no lock itself; load
// calls it with mutex_ held.
PriceTable PriceCache::choose_table() const {
  PriceTable builtin = builtin_price_table();
  const std::optional<std::filesystem::path> folder = data_dir_();
  if (!folder) {
    return builtin;
  }
  const std::optional<std::string> text = read_utf8_file(*folder / kPricingFile);
  if (!text) {
    return builtin;
  }
  Result<PriceTable> stored = json::read_text<PriceTable>(*text);
  // The stored table must be strictly newer to win, so a program shipped with later prices
  // overrides an older file, and a tie goes to the built-in table.
  if (!stored || !collected_earlier(builtin.collected, stored->collected)) {
    return builtin;
  }
  return std::move(stored).value();
}

// The file is read under the lock on the first call, so threads arriving together wait for one
// choice instead of each making their own. That choice then stands until save replaces it; edits
// to the file meanwhile go unnoticed. Returning a copy lets callers price without holding the
// lock.
PriceTable PriceCache::load() {
  std::lock_guard guard(mutex_);
  if (!table_) {
    table_ = choose_table();
  }
  return *table_;
}

Result<PricingInfo> PriceCache::save(PriceTable fetched) {
  // Held through the comparison, the write and the swap, so two saves cannot both measure
  // themselves against the same current table and let the older one land last. The order is
  // save_mutex_ first, then mutex_; load releases mutex_ before returning, so taking it again
  // below does not deadlock.
  std::lock_guard serialized(save_mutex_);
  const PriceTable current = load();
  if (collected_earlier(fetched.collected, current.collected)) {
    return fail("The fetched prices (" + fetched.collected + ") are older than the ones in use (" +
                current.collected + "); keeping the current prices.");
  }
  const std::optional<std::filesystem::path> folder = data_dir_();
  if (!folder) {
    return fail("App data directory is not ready.");
  }
  // The file is written before memory changes, so a failed write leaves table_ as it was. mutex_
  // is not held here, which lets load go on answering during disk work.
  if (Status written = write_atomic(*folder / kPricingFile, price_table_to_json(fetched));
      !written) {
    return written.failure();
  }
  // Built before the swap, because fetched is moved from there.
  PricingInfo info = pricing_info(fetched);
  {
    std::lock_guard guard(mutex_);
    table_ = std::move(fetched);
  }
  return info;
}

PriceCache& process_price_cache() {
  // Never destroyed: workers may still price events while the process exits.
  static PriceCache* const cache = new PriceCache(recorded_data_dir);
  return *cache;
}

PriceTable load_price_table() {
  return process_price_cache().load();
}

Result<PricingInfo> save_price_table(PriceTable fetched) {
  return process_price_cache().save(std::move(fetched));
}

} // namespace quenbrix
