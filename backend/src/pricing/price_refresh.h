#pragma once

#include <cstddef>
#include <string>

#include "command/command_body.h"
#include "core/result.h"
#include "pricing/price_table.h"

namespace quenbrix {

// A price list is a few kilobytes; an answer larger than this is not one, and is not read
// past it.
inline constexpr std::size_t kMaxPriceListBytes = std::size_t{8} << 20;

// The remote price list, fixed when the program is built.
const std::string& price_list_url();

// Fetches the price list at `url` and keeps it in `cache` unless it is older than the table
// in force. Nothing is retried; after a failure the table in force and pricing.json are as
// they were.
Result<PricingInfo> update_pricing(PriceCache& cache, const std::string& url);

// The same for the process-wide table and the built-in address.
Result<PricingInfo> update_pricing();

CommandAnswer update_pricing_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix
