/*
 * Turns a double into its shortest round-trip decimal text, in a JSON form and a form without
 * exponent. Both formatters settle non-finite values, sign and zero first, then share one digit
 * string and decimal point position, and differ in where they put the point.
 */
#include "json/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quenbrix::json {

namespace {

// The shortest decimal digits of |value| and the position of the decimal point
// relative to them (value = 0.digits * 10^point).
struct ShortestDigits {
  std::string digits;
  int point = 0;
};

ShortestDigits shortest_digits(double value) {
  char buffer[64];
  // With no precision given, to_chars writes the fewest digits that read back the same. fabs drops
  // the sign, which the callers add.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  const std::string text(buffer, result.ptr);
  const std::size_t e = text.find('e');
  ShortestDigits out;
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] != '.') {
      out.digits += text[i];
    }
  }
  // 0.00435 is written as 4.35e-03, so digits is "435" and point is -3 + 1 = -2.
  out.point = std::atoi(text.c_str() + e + 1) + 1;
  return out;
}

} // namespace

std::string format_json_double(double value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) {
    return out + "0.0";
  }
  const ShortestDigits d = shortest_digits(value);
  const int length = static_cast<int>(d.digits.size());
  // For 1.5e20, digits is "15", kk is 21 and k is 19; kk is above 16, so the exponent form is
  // used.
  const int k = d.point - length; // value = digits * 10^k
  const int kk = d.point;
  if (k >= 0 && kk <= 16) {
    out += d.digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, kk) + "." + d.digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + d.digits;
  } else if (length == 1) {
    out += d.digits + "e" + std::to_string(kk - 1);
  } else {
    out += d.digits.substr(0, 1) + "." + d.digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string format_plain_double(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "inf" : "-inf";
  }
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) {
    return out + "0.0";
  }
  const ShortestDigits d = shortest_digits(value);
  const int length = static_cast<int>(d.digits.size());
  // For 1e-7, point is -6, so six zeros come before the "1": 0.0000001.
  if (d.point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-d.point), '0') + d.digits;
  } else if (d.point >= length) {
    out += d.digits + std::string(static_cast<std::size_t>(d.point - length), '0') + ".0";
  } else {
    out += d.digits.substr(0, d.point) + "." + d.digits.substr(d.point);
  }
  return out;
}

} // namespace quenbrix::json
