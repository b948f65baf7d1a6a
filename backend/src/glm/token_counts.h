#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace quenbrix::glm {

// Prompt and completion tokens of one model call.
struct TokenCounts {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;

  std::uint64_t total() const;
  bool operator==(const TokenCounts&) const = default;
};

// A JSON integer that is not negative; fractions, exponents, texts and null do not count.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value);

// The token counts of a reply or a stream chunk from its "usage" object; none when it has no
// usable report. Only non-negative JSON integers count (not 30.0, 3e1, -1 or "12").
std::optional<TokenCounts> parse_usage(const nlohmann::json& reply);

} // namespace quenbrix::glm
