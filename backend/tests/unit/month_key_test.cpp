#include <gtest/gtest.h>

#include "usage/month_key.h"

namespace quenbrix {
namespace {

TEST(MonthKey, DayNumbersGiveUtcCalendarMonths) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "1970-01"},     {30, "1970-01"},      {31, "1970-02"},       {58, "1970-02"},
      {59, "1970-03"},    {11016, "2000-02"},   {11017, "2000-03"},    {20453, "2025-12"},
      {20454, "2026-01"}, {2932896, "9999-12"}, {2932897, "10000-01"},
  };
  for (const auto& [day, key] : cases) {
    EXPECT_EQ(month_key_for_day(day), key) << day;
  }
}

TEST(MonthKey, MomentsCountByUtcSecondsAndBefore1970As1970January) {
  using namespace std::chrono;
  const sys_seconds last_second_of_july =
      sys_days{year{2026} / July / 31} + hours{23} + minutes{59} + seconds{59};
  EXPECT_EQ(month_key_at(last_second_of_july), "2026-07");
  EXPECT_EQ(month_key_at(last_second_of_july + seconds{1}), "2026-08");
  EXPECT_EQ(month_key_at(sys_days{year{1969} / June / 1}), "1970-01");
  EXPECT_EQ(month_key_at(system_clock::time_point{} - milliseconds{1}), "1970-01");
}

} // namespace
} // namespace quenbrix
