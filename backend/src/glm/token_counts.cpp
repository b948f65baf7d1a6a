/*
 * Turns the usage part of a model reply into token counts and adds them without overflow.
 * parse_usage sends the members it looks at through count_member to whole_number, so a missing
 * member and an unusable one look the same to it: empty.
 */
#include "glm/token_counts.h"

#include <limits>

namespace quenbrix::glm {

namespace {

std::optional<std::uint64_t> count_member(const nlohmann::json& usage, const char* key) {
  const auto member = usage.find(key);
  if (member == usage.end()) {
    return std::nullopt;
  }
  return whole_number(*member);
}

} // namespace

std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  // The library can also hold a non-negative number as a signed one, for instance when the value
  // was built from an int. The sign is checked before the cast, which would turn -1 into a huge
  // count.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::uint64_t TokenCounts::total() const {
  // A peer can report counts near the top of the range; the sum must not wrap.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - prompt_tokens;
  return completion_tokens > room ? std::numeric_limits<std::uint64_t>::max()
                                  : prompt_tokens + completion_tokens;
}

std::optional<TokenCounts> parse_usage(const nlohmann::json& reply) {
  if (!reply.is_object()) {
    return std::nullopt;
  }
  const auto usage = reply.find("usage");
  if (usage == reply.end() || !usage->is_object()) {
    return std::nullopt;
  }
  const auto prompt = count_member(*usage, "prompt_tokens");
  const auto completion = count_member(*usage, "completion_tokens");
  if (prompt && completion) {
    return TokenCounts{*prompt, *completion};
  }
  // Fallback when one of the two counts is missing: what the prompt does not explain counts as
  // completion. A prompt of 10 and a total of 25 give 10 and 15; a total of 8 gives 10 and 0
  // instead of wrapping below zero.
  if (const auto total = count_member(*usage, "total_tokens")) {
    const std::uint64_t input = prompt.value_or(0);
    return TokenCounts{input, *total > input ? *total - input : 0};
  }
  return std::nullopt;
}

} // namespace quenbrix::glm
