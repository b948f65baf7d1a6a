#pragma once

#include <cstdint>
#include <string_view>

#include "pricing/price_table.h"

// What one event costs in the table's display currency. Pure functions over the caller's
// copy of a table: no lock, no rounding, never a failure (a missing row costs 0).
namespace quenbrix {

double token_cost(const PriceTable& table, std::string_view model, std::uint64_t input_tokens,
                  std::uint64_t output_tokens);
double image_cost(const PriceTable& table, std::string_view price_key, std::uint64_t count);
double search_cost(const PriceTable& table, std::string_view provider_key, std::uint64_t count);

// A rate is the worth of one unit of its currency in the display currency; a currency
// without a rate is taken at face value.
double to_display_currency(const PriceTable& table, double amount, std::string_view currency);

} // namespace quenbrix
