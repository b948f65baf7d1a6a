/*
 * Prices usage by finding a rate row, multiplying its rate by the amount used and converting the
 * product into the table's display currency. Token counts are looked up in one map, while images
 * and searches share a per-unit path over two others; all three end in to_display_currency.
 */
#include "pricing/price_lookup.h"

#include <string>

namespace quenbrix {

namespace {

// The row named exactly, else the "default" row, else none.
template <class Rate>
const Rate* find_row(const std::map<std::string, Rate>& rows, std::string_view name) {
  // These maps compare keys as std::string, so the view must become a string before the search.
  if (const auto it = rows.find(std::string(name)); it != rows.end()) {
    return &it->second;
  }
  if (const auto it = rows.find("default"); it != rows.end()) {
    return &it->second;
  }
  return nullptr;
}

double unit_cost(const PriceTable& table, const std::map<std::string, UnitRate>& rows,
                 std::string_view name, std::uint64_t count) {
  const UnitRate* row = find_row(rows, name);
  if (row == nullptr) {
    return 0;
  }
  return to_display_currency(table, static_cast<double>(count) * row->per_unit, row->currency);
}

} // namespace

double token_cost(const PriceTable& table, std::string_view model, std::uint64_t input_tokens,
                  std::uint64_t output_tokens) {
  const TokenRate* row = find_row(table.ai, model);
  if (row == nullptr) {
    return 0;
  }
  // Rates are per million tokens: 500,000 in at 1.80 and 100,000 out at 5.50 give 0.90 + 0.55 =
  // 1.45. Converting to double before dividing keeps the fraction.
  const double amount = static_cast<double>(input_tokens) / 1'000'000.0 * row->input_per_mtok +
                        static_cast<double>(output_tokens) / 1'000'000.0 * row->output_per_mtok;
  return to_display_currency(table, amount, row->currency);
}

double image_cost(const PriceTable& table, std::string_view price_key, std::uint64_t count) {
  return unit_cost(table, table.image, price_key, count);
}

double search_cost(const PriceTable& table, std::string_view provider_key, std::uint64_t count) {
  return unit_cost(table, table.search, provider_key, count);
}

double to_display_currency(const PriceTable& table, double amount, std::string_view currency) {
  if (currency == table.display_currency) {
    return amount;
  }
  // With USD at 0.92, an amount of 0.04 USD becomes 0.0368 in the display currency.
  if (const auto it = table.fx.find(std::string(currency)); it != table.fx.end()) {
    return amount * it->second;
  }
  return amount;
}

} // namespace quenbrix
