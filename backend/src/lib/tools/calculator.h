#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

// The calculator of the `calculate` tool: arithmetic on doubles with the usual functions
// and the constants pi and e. There are no variables and nothing is executed: the
// expression is parsed and evaluated by our own small parser, bounded in length and
// nesting depth.
namespace quenbrix::tools {

// The longest expression accepted, in UTF-8 bytes after trimming.
inline constexpr std::size_t kMaxExpressionBytes = 500;

// The value's text ("34575", "0.333333"), or a failure text ("no expression given",
// "expression too long", "could not evaluate: ...", "result is not a finite number").
Result<std::string> evaluate_expression(std::string_view text);

// How a finite value is shown: a whole number below 10^15 in magnitude as an integer,
// anything else in fixed point with six decimals and the trailing zeros and point removed.
std::string format_calculated_value(double value);

} // namespace quenbrix::tools
