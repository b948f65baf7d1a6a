#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Ledger months are UTC calendar months, "YYYY-MM"; the user's time zone plays no part.
namespace quenbrix {

// The month of a day counted from 1970-01-01 (day 0), proleptic Gregorian.
std::string month_key_for_day(std::uint64_t day);

// The month of a moment; moments before 1970 count as 1970-01.
std::string month_key_at(std::chrono::system_clock::time_point moment);

std::string current_month_key();

} // namespace quenbrix
