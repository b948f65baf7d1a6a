/*
 * Turns a day count or a clock reading into a UTC "YYYY-MM" key by integer arithmetic alone.
 */
#include "usage/month_key.h"

#include <cstdio>

namespace quenbrix {

// Years are counted from March, which puts the leap day last. Day 31 gives z 719499, era 4, yoe
// 369, doy 337 and mp 11, hence month 2 of 1970: "1970-02".
std::string month_key_for_day(std::uint64_t day) {
  // Civil-from-days by eras of 400 years; every quantity stays non-negative.
  const std::uint64_t z = day + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04llu-%02llu", static_cast<unsigned long long>(year),
                static_cast<unsigned long long>(month));
  return buffer;
}

std::string month_key_at(std::chrono::system_clock::time_point moment) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count();
  // Clamped before the cast, since a negative count would wrap to a huge day.
  const std::uint64_t whole = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  return month_key_for_day(whole / 86400);
}

std::string current_month_key() {
  return month_key_at(std::chrono::system_clock::now());
}

} // namespace quenbrix
