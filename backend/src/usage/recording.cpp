#include "usage/recording.h"

#include "usage/ledger.h"

namespace quenbrix {

void record_ai_usage(std::string_view model, std::uint64_t input_tokens,
                     std::uint64_t output_tokens) noexcept {
  try {
    process_ledger().record_ai_usage(model, input_tokens, output_tokens);
  } catch (...) {
    // Recording never fails its caller.
  }
}

void record_image_usage(std::string_view provider, std::string_view price_key,
                        std::uint64_t count) noexcept {
  try {
    process_ledger().record_image_usage(provider, price_key, count);
  } catch (...) {
    // Recording never fails its caller.
  }
}

void record_search_usage(std::string_view provider, std::uint64_t count) noexcept {
  try {
    process_ledger().record_search_usage(provider, count);
  } catch (...) {
    // Recording never fails its caller.
  }
}

} // namespace quenbrix
