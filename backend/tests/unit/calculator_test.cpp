/*
 * Checks the calculator through three entry points: evaluate_expression gives a Result with the
 * formatted value or an error text, run_calculate wraps that in the reply text and sends a status
 * line to a channel, and format_calculated_value turns a double into text. Most tests walk a table
 * of input and expected text and print the input when a row fails. Strings are compared whole, so
 * rounding, error wording and reported positions are all part of what must stay stable.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/tool_fixtures.h"
#include "tools/calculate_tool.h"
#include "tools/calculator.h"

namespace quenbrix::tools {
namespace {

using testing::RecordingChannel;

// Goes through the tool's JSON input instead of calling the evaluator, so the answer includes the
// echoed expression. The channel is new for each call and its status lines are dropped here.
std::string calculate(const std::string& expression) {
  RecordingChannel channel;
  return run_calculate(channel, json::Json{{"expression", expression}});
}

TEST(Calculator, AnswersTheModelWithTheExpressionAndItsValue) {
  // Fractions are rounded to six decimals and lose trailing zeros, while whole values print all
  // their digits even at 10^20. A tiny negative such as -0.0000001 rounds to nothing but keeps its
  // sign as "-0", whereas the expression "-0" gives plain "0".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"414900 / 12", "414900 / 12 = 34575"},
      {"(353983 - 269668) / 269668 * 100", "(353983 - 269668) / 269668 * 100 = 31.266224"},
      {"1/3", "1/3 = 0.333333"},
      {"2/4", "2/4 = 0.5"},
      {"-5/2", "-5/2 = -2.5"},
      {"10^15", "10^15 = 1000000000000000"},
      {"10^20", "10^20 = 100000000000000000000"},
      {"0.0000001", "0.0000001 = 0"},
      {"-0.0000001", "-0.0000001 = -0"},
      {"-0", "-0 = 0"},
      {"max(1, 7, 3)", "max(1, 7, 3) = 7"},
      {"atan2(1, 1) * 4", "atan2(1, 1) * 4 = 3.141593"},
      {"round(2.5)", "round(2.5) = 3"},
  };
  for (const auto& [expression, expected] : cases) {
    EXPECT_EQ(calculate(expression), expected) << expression;
  }
}

TEST(Calculator, EvaluatesFunctionsConstantsAndOperatorsWithUsualPrecedence) {
  // Power groups from the right, so 2 ^ 3 ^ 2 is 2 ^ 9 = 512, and binds tighter than a leading
  // minus, so -2 ^ 2 is -(4). The remainder takes the sign of its left operand and shares a level
  // with multiplication: 2 * 7 % 4 is 14 % 4 = 2, not 2 * 3 = 6. Halves round away from zero, so
  // round(-2.5) is -3.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2 + 3 * 4", "14"},
      {"(2 + 3) * 4", "20"},
      {"2 ^ 3 ^ 2", "512"},
      {"-2 ^ 2", "-4"},
      {"2 ^ -1", "0.5"},
      {"-(3)", "-3"},
      {"+4", "4"},
      {"--4", "4"},
      {"10 - 4 - 3", "3"},
      {"64 / 4 / 2", "8"},
      {"7 % 3", "1"},
      {"-7 % 3", "-1"},
      {"7 % -3", "1"},
      {"5.5 % 2", "1.5"},
      {"2 * 7 % 4", "2"},
      {"1.5e3", "1500"},
      {"2.5E-1", "0.25"},
      {".5 + 1.", "1.5"},
      {"pi", "3.141593"},
      {"e", "2.718282"},
      {"sqrt(16)", "4"},
      {"exp(0)", "1"},
      {"ln(e)", "1"},
      {"abs(-3.5)", "3.5"},
      {"sin(pi / 2)", "1"},
      {"cos(0)", "1"},
      {"tan(pi / 4)", "1"},
      {"asin(1) * 2", "3.141593"},
      {"acos(1)", "0"},
      {"atan(1) * 4", "3.141593"},
      {"sinh(0)", "0"},
      {"cosh(0)", "1"},
      {"tanh(0)", "0"},
      {"asinh(0)", "0"},
      {"acosh(1)", "0"},
      {"atanh(0.5)", "0.549306"},
      {"floor(-2.5)", "-3"},
      {"ceil(-2.5)", "-2"},
      {"round(-2.5)", "-3"},
      {"round(2.4999)", "2"},
      {"signum(-4)", "-1"},
      {"signum(9)", "1"},
      {"signum(0)", "0"},
      {"max(4)", "4"},
      {"min(3, -1, 2)", "-1"},
      {"max(1, min(2, 3), 2 ^ 2)", "4"},
      {"\t 3 *\n2 ", "6"},
  };
  for (const auto& [expression, expected] : cases) {
    Result<std::string> value = evaluate_expression(expression);
    // Must be an ASSERT, because the next line dereferences the result; a failing row therefore
    // ends the test and the rows after it are not tried.
    ASSERT_TRUE(value.ok()) << expression << ": " << value.error();
    EXPECT_EQ(*value, expected) << expression;
  }
}

TEST(Calculator, RejectsWhatItCannotEvaluateWithADescription) {
  // Positions count from 1: in "max(1,)" the closing bracket is the seventh character. "x = 3"
  // reports the `=` and not the unknown x before it, so bad characters are found before names are
  // looked up. In "2e" the number ends at 2 because no exponent digits follow, and there is no
  // implied multiplication. The NaN from sqrt(-1) has to survive max, which a plain std::fmax
  // would not let happen, as it returns the other operand.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2 * x", "could not evaluate: unknown name `x` at position 5"},
      {"log(10)", "could not evaluate: unknown name `log` at position 1"},
      {"PI", "could not evaluate: unknown name `PI` at position 1"},
      {"(1 + 2", "could not evaluate: missing `)` to close the `(` at position 1"},
      {"1 + 2)", "could not evaluate: unexpected `)` at position 6"},
      {"1 +", "could not evaluate: unexpected end of expression"},
      {"2 3", "could not evaluate: unexpected `3` at position 3"},
      {"2e", "could not evaluate: unexpected `e` at position 2"},
      {"()", "could not evaluate: unexpected `)` at position 2"},
      {"sqrt(1, 2)", "could not evaluate: `sqrt` takes 1 argument, got 2"},
      {"atan2(1)", "could not evaluate: `atan2` takes 2 arguments, got 1"},
      {"max()", "could not evaluate: `max` takes at least 1 argument, got 0"},
      {"max(1,)", "could not evaluate: unexpected `)` at position 7"},
      {"sqrt 4", "could not evaluate: function `sqrt` must be followed by `(` at position 1"},
      {"pi(2)", "could not evaluate: `pi` is a constant, not a function at position 1"},
      {"2 × 3", "could not evaluate: unexpected character `×` at position 3"},
      {"x = 3", "could not evaluate: unexpected character `=` at position 3"},
      {"system(1)", "could not evaluate: unknown name `system` at position 1"},
      {"1/0", "result is not a finite number"},
      {"sqrt(-1)", "result is not a finite number"},
      {"10^400", "result is not a finite number"},
      {"1e999 - 1e999", "result is not a finite number"},
      {"5 % 0", "result is not a finite number"},
      {"max(1, sqrt(-1))", "result is not a finite number"},
      {"", "no expression given"},
      {" \u00A0\t", "no expression given"},
  };
  for (const auto& [expression, expected] : cases) {
    Result<std::string> value = evaluate_expression(expression);
    ASSERT_FALSE(value.ok()) << expression << " gave " << *value;
    EXPECT_EQ(value.error(), expected) << expression;
  }
}

TEST(Calculator, DeepNestingIsRefusedInsteadOfRecursingWithoutBound) {
  const std::string deep = std::string(200, '(') + "1" + std::string(200, ')');
  EXPECT_EQ(evaluate_expression(deep).error(),
            "could not evaluate: expression is nested too deeply");
  // Signs count toward the depth as brackets do; without that, a long run of minus signs would
  // recurse once per sign.
  const std::string signs = std::string(300, '-') + "1";
  EXPECT_EQ(evaluate_expression(signs).error(),
            "could not evaluate: expression is nested too deeply");
  // Fifty levels must still work, so for brackets the limit may lie anywhere between this count
  // and the refused 200.
  const std::string fine = std::string(50, '(') + "1" + std::string(50, ')');
  EXPECT_EQ(*evaluate_expression(fine), "1");
}

TEST(Calculator, LengthLimitCountsTrimmedBytes) {
  // 1+1+...: 249 "1+" pairs and a final "1" make 499 bytes; one more digit makes 500.
  std::string five_hundred;
  for (int i = 0; i < 249; ++i) {
    five_hundred += "1+";
  }
  five_hundred += "10";
  ASSERT_EQ(five_hundred.size(), 500u);
  // With the four spaces the input is 504 bytes, so it passes only if trimming comes before
  // measuring. The value is 249 ones plus 10.
  EXPECT_EQ(*evaluate_expression("  " + five_hundred + "  "), "259");
  EXPECT_EQ(evaluate_expression(five_hundred + "0").error(), "expression too long");
  // Bytes, not characters: 250 two-byte characters are 500 bytes.
  std::string wide;
  for (int i = 0; i < 251; ++i) {
    wide += "\u00E9";
  }
  // 251 characters take 502 bytes. A character count would let this through, and the error would
  // then be about an unexpected character instead.
  EXPECT_EQ(evaluate_expression(wide).error(), "expression too long");
}

TEST(Calculator, FormatsValuesAsIntegersOrSixDecimalsWithoutTrailingZeros) {
  // Rounding happens at the sixth decimal: 2.0000004 falls back to 2, while 2.0000005000001 goes
  // up to 2.000001. The negative value that rounds to zero prints "-0", but a true negative zero
  // prints "0".
  const std::vector<std::pair<double, std::string>> cases = {
      {999999999999999.0, "999999999999999"},
      {-999999999999999.0, "-999999999999999"},
      {1e15, "1000000000000000"},
      {-1e15, "-1000000000000000"},
      {0.1 + 0.2, "0.3"},
      {2.0000004, "2"},
      {2.0000005000001, "2.000001"},
      {-0.0000004, "-0"},
      {123.456, "123.456"},
      {0.125, "0.125"},
      // Every digit of the double's exact value, not the shortest text that reads back.
      {std::ldexp(1.0, 70), "1180591620717411303424"},
      {1e23, "99999999999999991611392"},
      {-0.0, "0"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_calculated_value(value), expected) << value;
  }
}

TEST(Calculator, SendsItsStatusLineForEveryCall) {
  // One channel serves all four calls, so its list at the end shows both the number and the order
  // of the status lines.
  RecordingChannel channel;
  EXPECT_EQ(run_calculate(channel, json::Json{{"expression", "  2*3 "}}), "2*3 = 6");
  // A number in place of the string is handled like a missing key: both count as an empty
  // expression, and the failure comes back as reply text.
  EXPECT_EQ(run_calculate(channel, json::Json{{"expression", 2}}),
            "Calculation error: no expression given. Recheck the expression.");
  EXPECT_EQ(run_calculate(channel, json::Json::object()),
            "Calculation error: no expression given. Recheck the expression.");
  EXPECT_EQ(run_calculate(channel, json::Json{{"expression", "1/0"}}),
            "Calculation error: result is not a finite number. Recheck the expression.");
  // The status goes out even when there is nothing to evaluate, which leaves an empty tail after
  // the colon. The first line shows the trimmed expression.
  EXPECT_EQ(channel.statuses(),
            (std::vector<std::string>{"🧮 Calculating: 2*3", "🧮 Calculating: ",
                                      "🧮 Calculating: ", "🧮 Calculating: 1/0"}));
}

} // namespace
} // namespace quenbrix::tools
