/*
 * Evaluates an arithmetic expression in one pass over its tokens, computing doubles directly
 * without building a syntax tree. The text is trimmed and bounded, `tokenize` turns it into a list
 * closed by an end token, and `Parser` walks that list by recursive descent, from sums through
 * products, signs and powers down to numbers, names and parentheses. Errors on the way are thrown
 * as `EvaluationError` and become a failed Result in `evaluate_expression`. Infinities and NaN
 * flow through the arithmetic and are refused only as the final result.
 */
#include "tools/calculator.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <numbers>
#include <string>
#include <vector>

#include "text/unicode_text.h"

namespace quenbrix::tools {

namespace {

// Deep enough for any real formula, shallow enough that recursion stays cheap.
constexpr int kMaxDepth = 100;

struct EvaluationError {
  std::string description;
};

enum class TokenKind { number, name, op, end };

struct Token {
  TokenKind kind = TokenKind::end;
  std::string text;
  double number = 0;
  // 1-based character position in the expression.
  std::size_t position = 0;
};

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || is_ascii_digit(c);
}

// Reads a decimal number independently of the process locale (the shell may set one that
// uses a decimal comma).
double read_number(const std::string& literal) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // A literal too large for a double, such as 1e999, comes back as infinity rather than as an
  // error.
  return strtod_l(literal.c_str(), nullptr, c_locale);
}

[[noreturn]] void raise(std::string description) {
  throw EvaluationError{std::move(description)};
}

std::string at(std::size_t position) {
  return " at position " + std::to_string(position);
}

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t offset = 0;
  std::size_t position = 0;
  while (offset < text.size()) {
    // Counts characters, not bytes, and includes white space, so an error position matches what a
    // reader counts in the trimmed expression.
    ++position;
    const char c = text[offset];
    Token token;
    token.position = position;
    if (is_ascii_digit(c) ||
        (c == '.' && offset + 1 < text.size() && is_ascii_digit(text[offset + 1]))) {
      std::size_t end = offset;
      while (end < text.size() && is_ascii_digit(text[end])) {
        ++end;
      }
      // Digits after the point are optional, so "1." is a number. "1.2.3" splits into "1.2" and
      // ".3", which the parser rejects.
      if (end < text.size() && text[end] == '.') {
        ++end;
        while (end < text.size() && is_ascii_digit(text[end])) {
          ++end;
        }
      }
      // An exponent only counts when digits follow it; "2e" leaves the "e" as a name.
      if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        std::size_t exponent = end + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) {
          ++exponent;
        }
        if (exponent < text.size() && is_ascii_digit(text[exponent])) {
          while (exponent < text.size() && is_ascii_digit(text[exponent])) {
            ++exponent;
          }
          end = exponent;
        }
      }
      token.kind = TokenKind::number;
      token.text = std::string(text.substr(offset, end - offset));
      token.number = read_number(token.text);
      // The loop has already counted the first character: in "12+3" the number starts at 1, the
      // position moves on to 2, and the plus gets 3.
      position += end - offset - 1;
      offset = end;
    } else if (is_name_start(c)) {
      std::size_t end = offset;
      while (end < text.size() && is_name_char(text[end])) {
        ++end;
      }
      token.kind = TokenKind::name;
      token.text = std::string(text.substr(offset, end - offset));
      position += end - offset - 1;
      offset = end;
    } else if (std::string_view("+-*/%^(),").find(c) != std::string_view::npos) {
      token.kind = TokenKind::op;
      token.text = std::string(1, c);
      ++offset;
    } else {
      // Decodes a whole code point, so that a multi-byte character counts as one position and
      // appears complete in the error text.
      std::size_t next = offset;
      const char32_t code_point = text::next_code_point(text, next);
      if (text::is_white_space(code_point)) {
        offset = next;
        continue;
      }
      raise("unexpected character `" + std::string(text.substr(offset, next - offset)) + "`" +
            at(position));
    }
    tokens.push_back(std::move(token));
  }
  Token end;
  // The parser peeks without a bounds check and relies on this closing token to stop it.
  end.position = position + 1;
  tokens.push_back(end);
  return tokens;
}

double sign_of(double x) {
  // Both comparisons below are false for NaN, which would turn it into 0.
  if (std::isnan(x)) {
    return x;
  }
  return x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0;
}

using Unary = double (*)(double);

struct UnaryFunction {
  const char* name;
  Unary apply;
};

// The lambdas pick the double version of functions the standard library overloads. Angles are in
// radians and `ln` is the natural logarithm; a domain error such as sqrt(-1) gives NaN.
const UnaryFunction kUnaryFunctions[] = {
    {"sqrt", [](double x) { return std::sqrt(x); }},
    {"exp", [](double x) { return std::exp(x); }},
    {"ln", [](double x) { return std::log(x); }},
    {"abs", [](double x) { return std::fabs(x); }},
    {"sin", [](double x) { return std::sin(x); }},
    {"cos", [](double x) { return std::cos(x); }},
    {"tan", [](double x) { return std::tan(x); }},
    {"asin", [](double x) { return std::asin(x); }},
    {"acos", [](double x) { return std::acos(x); }},
    {"atan", [](double x) { return std::atan(x); }},
    {"sinh", [](double x) { return std::sinh(x); }},
    {"cosh", [](double x) { return std::cosh(x); }},
    {"tanh", [](double x) { return std::tanh(x); }},
    {"asinh", [](double x) { return std::asinh(x); }},
    {"acosh", [](double x) { return std::acosh(x); }},
    {"atanh", [](double x) { return std::atanh(x); }},
    {"floor", [](double x) { return std::floor(x); }},
    {"ceil", [](double x) { return std::ceil(x); }},
    // std::round rounds halves away from zero.
    {"round", [](double x) { return std::round(x); }},
    {"signum", sign_of},
};

const UnaryFunction* find_unary(const std::string& name) {
  for (const UnaryFunction& function : kUnaryFunctions) {
    if (name == function.name) {
      return &function;
    }
  }
  return nullptr;
}

// Must name the same functions as `apply` handles: one missing here is reported as unknown, while
// one added only here would be evaluated as `min`.
bool is_function_name(const std::string& name) {
  return find_unary(name) != nullptr || name == "atan2" || name == "max" || name == "min";
}

// Serves one expression, as `index_` only moves forward. Each grammar level is a method that
// consumes its tokens, returns their value and calls the next tighter level for its operands;
// `depth` counts nesting, not tokens.
class Parser {
public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  double parse() {
    const double value = sum(0);
    // `sum` stops at the first token it can't use, so "2 3" or "1)" would otherwise return a value
    // and ignore the rest.
    if (peek().kind != TokenKind::end) {
      unexpected(peek());
    }
    return value;
  }

private:
  const Token& peek() const { return tokens_[index_]; }
  // The reference stays usable because `tokens_` doesn't change after construction. The end token
  // is taken only in `primary`, which then raises, so nothing is read past the list.
  const Token& take() { return tokens_[index_++]; }
  bool at_op(char op) const { return peek().kind == TokenKind::op && peek().text[0] == op; }

  [[noreturn]] static void unexpected(const Token& token) {
    if (token.kind == TokenKind::end) {
      raise("unexpected end of expression");
    }
    raise("unexpected `" + token.text + "`" + at(token.position));
  }

  // Bounds the recursion: 100 nested parentheses pass and the 101st raises. Chains such as 1+1+1
  // loop at one depth and don't count.
  static void enter(int depth) {
    if (depth > kMaxDepth) {
      raise("expression is nested too deeply");
    }
  }

  double sum(int depth) {
    double value = product(depth);
    while (at_op('+') || at_op('-')) {
      const char op = take().text[0];
      const double right = product(depth);
      value = op == '+' ? value + right : value - right;
    }
    return value;
  }

  // Division by zero isn't an error at this point: 1/0 gives infinity and 5%0 gives NaN. A
  // negative dividend keeps its sign, so -7%3 is -1.
  double product(int depth) {
    double value = unary(depth);
    while (at_op('*') || at_op('/') || at_op('%')) {
      const char op = take().text[0];
      const double right = unary(depth);
      if (op == '*') {
        value *= right;
      } else if (op == '/') {
        value /= right;
      } else {
        // The remainder takes the sign of the dividend.
        value = std::fmod(value, right);
      }
    }
    return value;
  }

  // Signs bind looser than powers: -2^2 is -4, and 2^-1 is 0.5.
  double unary(int depth) {
    enter(depth);
    if (at_op('+') || at_op('-')) {
      const char op = take().text[0];
      // One level deeper per sign, so that a long run such as "-----1" also meets the depth limit.
      const double value = unary(depth + 1);
      return op == '-' ? -value : value;
    }
    return power(depth);
  }

  // Right-associative: 2^3^2 is 2^9.
  double power(int depth) {
    const double base = primary(depth);
    if (at_op('^')) {
      take();
      // Reading the exponent with `unary` admits a sign and, through `power` again, a further `^`:
      // in 2^3^2 it returns 9, and the result is 512.
      const double exponent = unary(depth + 1);
      return std::pow(base, exponent);
    }
    return base;
  }

  double primary(int depth) {
    const Token& token = take();
    if (token.kind == TokenKind::number) {
      return token.number;
    }
    if (token.kind == TokenKind::name) {
      return named(token, depth);
    }
    if (token.kind == TokenKind::op && token.text[0] == '(') {
      const double value = sum(depth + 1);
      close(token);
      return value;
    }
    unexpected(token);
  }

  // `open` is passed in so that a missing bracket is reported where it was opened, not at the end
  // of the text.
  void close(const Token& open) {
    if (!at_op(')')) {
      if (peek().kind == TokenKind::end) {
        raise("missing `)` to close the `(`" + at(open.position));
      }
      unexpected(peek());
    }
    take();
  }

  double named(const Token& token, int depth) {
    const std::string& name = token.text;
    const bool call = at_op('(');
    if (name == "pi" || name == "e") {
      if (call) {
        raise("`" + name + "` is a constant, not a function" + at(token.position));
      }
      return name == "pi" ? std::numbers::pi : std::numbers::e;
    }
    if (!is_function_name(name)) {
      raise("unknown name `" + name + "`" + at(token.position));
    }
    if (!call) {
      raise("function `" + name + "` must be followed by `(`" + at(token.position));
    }
    const Token& open = take();
    // Checked here as well as in `unary`, because a call with no arguments doesn't get that far.
    enter(depth + 1);
    std::vector<double> args;
    if (!at_op(')')) {
      args.push_back(sum(depth + 1));
      while (at_op(',')) {
        take();
        args.push_back(sum(depth + 1));
      }
    }
    close(open);
    return apply(name, args);
  }

  static double apply(const std::string& name, const std::vector<double>& args) {
    if (const UnaryFunction* function = find_unary(name)) {
      if (args.size() != 1) {
        raise("`" + name + "` takes 1 argument, got " + std::to_string(args.size()));
      }
      return function->apply(args[0]);
    }
    if (name == "atan2") {
      if (args.size() != 2) {
        raise("`atan2` takes 2 arguments, got " + std::to_string(args.size()));
      }
      return std::atan2(args[0], args[1]);
    }
    if (args.empty()) {
      raise("`" + name + "` takes at least 1 argument, got 0");
    }
    // A NaN anywhere makes the result NaN rather than being skipped over.
    double result = args[0];
    for (const double x : args) {
      if (std::isnan(x)) {
        return x;
      }
      if (name == "max" ? x > result : x < result) {
        result = x;
      }
    }
    return result;
  }

  std::vector<Token> tokens_;
  std::size_t index_ = 0;
};

} // namespace

std::string format_calculated_value(double value) {
  // Below 1e15 the cast to long long can't overflow. Infinity fails the size test and NaN the
  // equality.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    // The cast also turns -0 into 0.
    return std::to_string(static_cast<long long>(value));
  }
  // The largest double has 309 digits before the point, so it fits with its sign, point and six
  // decimals.
  char buffer[400];
  const std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  std::string out(buffer, written.ptr);
  // Zeros are removed only as far as the point: 2.500000 becomes 2.5, and 1000000000000000.000000
  // loses its decimals and then the point, but keeps the zeros of the whole number.
  while (!out.empty() && out.back() == '0') {
    out.pop_back();
  }
  while (!out.empty() && out.back() == '.') {
    out.pop_back();
  }
  return out;
}

Result<std::string> evaluate_expression(std::string_view text) {
  const std::string_view expression = text::trim_view(text);
  if (expression.empty()) {
    return fail("no expression given");
  }
  if (expression.size() > kMaxExpressionBytes) {
    return fail("expression too long");
  }
  double value = 0;
  try {
    value = Parser(tokenize(expression)).parse();
  } catch (const EvaluationError& error) {
    return fail("could not evaluate: " + error.description);
  }
  // Only the final value is tested, so atan(1/0) is accepted and gives 1.570796.
  if (!std::isfinite(value)) {
    return fail("result is not a finite number");
  }
  return format_calculated_value(value);
}

} // namespace quenbrix::tools
