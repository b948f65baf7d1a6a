#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The recording operations of the usage ledger. Each prices one event with the price table
// in force and adds it to the current UTC month. They never fail their caller: a ledger that
// cannot be read or written is not reported, and the event is still counted in memory.
namespace quenbrix {

// One model call; nothing is recorded when both counts are 0. The model name only chooses
// the price.
void record_ai_usage(std::string_view model, std::uint64_t input_tokens,
                     std::uint64_t output_tokens) noexcept;

// Generated images under an image provider key ("bfl", "ovh", "custom"), priced by the
// price key; nothing is recorded when the count is 0.
void record_image_usage(std::string_view provider, std::string_view price_key,
                        std::uint64_t count) noexcept;

// Web searches under a search provider key ("linkup", "staan", "searxng"); nothing is
// recorded when the count is 0.
void record_search_usage(std::string_view provider, std::uint64_t count) noexcept;

// Records one model call's tokens in the usage ledger; never fails.
using UsageRecorder =
    std::function<void(const std::string& model, std::uint64_t input, std::uint64_t output)>;

} // namespace quenbrix
