#pragma once

#include <cstdint>
#include <string>

// Number texts as the reader's failure texts and the writers show them.
namespace quenbrix::json {

// Shortest round-trip text in JSON form: "0.00435", "1.0", "1e-7", "1.5e20".
std::string format_json_double(double value);

// Shortest round-trip text written out without exponent, always with a decimal point:
// "1.5", "1.0", "0.0000001" (how failure texts name a floating point number).
std::string format_plain_double(double value);

} // namespace quenbrix::json
