// Fuzz target for the calculator: the input is the expression. Whatever it answers, value
// or failure text, is UTF-8 when the expression is, since both go back to the model.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/unicode_text.h"
#include "tools/calculator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenbrix;
  const std::string_view expression(reinterpret_cast<const char*>(data), size);
  const Result<std::string> value = tools::evaluate_expression(expression);
  const std::string& answer = value ? *value : value.error();
  if (answer.empty() || (text::is_valid_utf8(expression) && !text::is_valid_utf8(answer))) {
    __builtin_trap();
  }
  return 0;
}
