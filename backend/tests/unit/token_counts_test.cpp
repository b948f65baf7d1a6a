/*
 * Checks how token counts are read from a reply's usage object and added up. Unusable input gives
 * std::nullopt instead of an error, and sums stop at the 64-bit maximum.
 */
#include <gtest/gtest.h>

#include "glm/token_counts.h"

namespace quenbrix::glm {
namespace {

TEST(ParseUsage, OnlyNonNegativeWholeNumbersCount) {
  struct Case {
    const char* reply;
    std::optional<TokenCounts> counts;
  };
  // Without a usable pair, the completion is the total less the prompt, an unusable prompt being
  // 0: 40 - 12 = 28, while 40 - 50 stops at 0. So the prompt "12" gives {0, 42}, although
  // completion_tokens is a valid 30. 30.0 and 3e1 parse as floats and don't count.
  const std::vector<Case> cases = {
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":30}})", TokenCounts{12, 30}},
      {R"({"usage":{"prompt_tokens":12,"total_tokens":40}})", TokenCounts{12, 28}},
      {R"({"usage":{"total_tokens":40}})", TokenCounts{0, 40}},
      {R"({"usage":{"prompt_tokens":50,"total_tokens":40}})", TokenCounts{50, 0}},
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":30.0}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":3e1}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":-1}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":"30"}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":"12","completion_tokens":30,"total_tokens":42}})",
       TokenCounts{0, 42}},
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":null,"total_tokens":40.5}})",
       std::nullopt},
      {R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", TokenCounts{0, 0}},
      {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1}})",
       TokenCounts{18446744073709551615ULL, 1}},
      {R"({"usage":null})", std::nullopt},
      {R"({"usage":{}})", std::nullopt},
      {R"({"usage":7})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_usage(nlohmann::json::parse(c.reply)), c.counts) << c.reply;
  }
}

TEST(TokenCounts, TotalDoesNotWrap) {
  EXPECT_EQ((TokenCounts{12, 30}.total()), 42U);
  // Plain unsigned addition would wrap round to 4 here.
  EXPECT_EQ((TokenCounts{18446744073709551615ULL, 5}.total()), 18446744073709551615ULL);
}

} // namespace
} // namespace quenbrix::glm
