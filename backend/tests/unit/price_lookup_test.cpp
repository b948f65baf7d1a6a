/*
 * Checks how token, image and search costs are worked out from a price table and converted to its
 * display currency. Token rates are per million, with input and output priced apart, while images
 * and searches have a price per unit. A name without a row falls back to the "default" row, and
 * costs nothing if there is none.
 */
#include <gtest/gtest.h>

#include "pricing/price_lookup.h"

namespace quenbrix {
namespace {

// The cost is computed while the case list is being built; the loops only compare it with the
// expected amount.
struct CostCase {
  std::string name;
  double cost;
  double expected;
};

TEST(PriceLookup, BuiltInTablePricesEventsInEuro) {
  const PriceTable t = builtin_price_table();
  // For glm-5.2 the rates are 1.8 in and 5.5 out, together 7.3. So 1500 and 300 tokens cost 0.0027
  // + 0.00165 = 0.00435. Amounts in USD are multiplied by 0.92.
  const std::vector<CostCase> cases = {
      {"glm-5.2 1M/1M", token_cost(t, "glm-5.2", 1'000'000, 1'000'000), 7.3},
      {"glm-5.2 1500/300", token_cost(t, "glm-5.2", 1500, 300), 0.00435},
      {"unlisted model uses default", token_cost(t, "other-model", 1500, 300), 0.00435},
      {"model name is case-sensitive", token_cost(t, "GLM-5.2", 0, 1'000'000), 5.5},
      {"mistral 2M input", token_cost(t, "mistral-small-3.1-24b-instruct-2503", 2'000'000, 0), 0.3},
      {"no tokens", token_cost(t, "glm-5.2", 0, 0), 0.0},
      {"ultra image in USD", image_cost(t, "flux-pro-1.1-ultra", 1), 0.06 * 0.92},
      {"unlisted image key", image_cost(t, "flux-kontext", 2), 2 * 0.04 * 0.92},
      {"ovh image in EUR", image_cost(t, "ovh-sdxl", 1), 0.004},
      {"custom image free", image_cost(t, "custom", 1), 0.0},
      {"linkup searches in USD", search_cost(t, "linkup", 3), 3 * 0.005 * 0.92},
      {"staan search", search_cost(t, "staan", 1), 0.001},
      {"searxng search", search_cost(t, "searxng", 1), 0.0},
      {"unlisted search provider", search_cost(t, "bing", 5), 0.0},
  };
  for (const CostCase& c : cases) {
    // Allows a few units in the last place, as products such as 2 * 0.04 * 0.92 can round
    // differently with the order of multiplication.
    EXPECT_DOUBLE_EQ(c.cost, c.expected) << c.name;
  }
  // The ledger's example amount is exact to the last bit, so it is written as 0.00435.
  EXPECT_EQ(token_cost(t, "glm-5.2", 1500, 300), 0.00435);
}

// Holds no rows or rates. The display currency keeps its default, which the conversion test relies
// on being EUR.
PriceTable euro_table() {
  PriceTable table;
  table.version = "t";
  table.collected = "2026-01-01";
  return table;
}

TEST(PriceLookup, MissingRowsCostNothing) {
  PriceTable table = euro_table();
  EXPECT_EQ(token_cost(table, "glm-5.2", 10, 10), 0.0);
  // A row under another name is no fallback; only one called "default" is.
  table.ai["other"] = TokenRate{1, 1, "EUR"};
  EXPECT_EQ(token_cost(table, "glm-5.2", 1'000'000, 0), 0.0);
  EXPECT_EQ(image_cost(table, "x", 3), 0.0);
  EXPECT_EQ(search_cost(table, "x", 3), 0.0);
}

TEST(PriceLookup, ConversionMultipliesByTheExactCurrencysRateOnly) {
  PriceTable table = euro_table();
  // The 2.0 for EUR is a trap: converting an amount already in the display currency would give 6.0
  // instead of 3.0. USD gives 3.0 * 0.5 = 1.5.
  table.fx = {{"USD", 0.5}, {"EUR", 2.0}};
  const std::vector<CostCase> cases = {
      {"GBP without rate at face value", to_display_currency(table, 3.0, "GBP"), 3.0},
      {"lower-case usd not converted", to_display_currency(table, 3.0, "usd"), 3.0},
      {"USD converted", to_display_currency(table, 3.0, "USD"), 1.5},
      {"display currency not doubled", to_display_currency(table, 3.0, "EUR"), 3.0},
  };
  for (const CostCase& c : cases) {
    EXPECT_EQ(c.cost, c.expected) << c.name;
  }
  PriceTable dollars = euro_table();
  // With the display currency switched, EUR amounts are converted (1.0 * 1.08) and USD amounts
  // stay as they are, without needing a rate.
  dollars.display_currency = "USD";
  dollars.fx = {{"EUR", 1.08}};
  dollars.ai["default"] = TokenRate{1.0, 0.0, "EUR"};
  dollars.search["default"] = UnitRate{1.0, "USD"};
  EXPECT_DOUBLE_EQ(token_cost(dollars, "any", 1'000'000, 0), 1.08);
  EXPECT_EQ(search_cost(dollars, "any", 1), 1.0);
}

} // namespace
} // namespace quenbrix
