/*
 * Runs one calculation for the model: shows the expression as a status line, evaluates it, and
 * returns success and failure alike as ordinary text.
 */
#include "tools/calculate_tool.h"

#include "tools/calculator.h"
#include "tools/tool_executor.h"

namespace quenbrix::tools {

std::string run_calculate(Channel& channel, const json::Json& arguments) {
  const std::string expression = string_argument(arguments, "expression");
  send_status(channel, "\U0001F9EE Calculating: " + expression);
  Result<std::string> value = evaluate_expression(expression);
  if (!value) {
    return "Calculation error: " + value.error() + ". Recheck the expression.";
  }
  return expression + " = " + *value;
}

} // namespace quenbrix::tools
