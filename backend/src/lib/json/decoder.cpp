/*
 * Supplies the failure texts and the plain-type readers of the strict JSON reader. The decode
 * overloads pass a Decoder the range and the wording of what was expected. A failure travels as a
 * thrown DecodeError until guard_decoding turns it into a failed Status, so code that calls raise
 * has to run inside such a catch.
 */
#include "json/decoder.h"

#include <cstdio>

#include "json/number_text.h"
#include "json/strict_reader.h"
#include "text/unicode_text.h"

namespace quenbrix::json {

std::string DecodeError::text() const {
  if (!positioned) {
    return message;
  }
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Leaves `positioned` false, so unless a catcher fills in line and column, text() gives the
// message alone.
void raise(std::string message) { throw DecodeError{std::move(message)}; }

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

namespace {

// A text quoted the way failure texts show strings: quotes around, escapes for quote,
// backslash and characters that do not print.
std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  // next_code_point moves `offset` past the character it returns, which is why the loop has no
  // step of its own.
  for (std::size_t offset = 0; offset < text.size();) {
    const char32_t c = text::next_code_point(text, offset);
    switch (c) {
    case U'\0':
      out += "\\0";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\r':
      out += "\\r";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\\':
      out += "\\\\";
      break;
    case U'"':
      out += "\\\"";
      break;
    default:
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
        out += buffer;
      } else {
        text::append_utf8(out, c);
      }
    }
  }
  return out + "\"";
}

} // namespace

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
  case Json::value_t::null:
    return "null";
  case Json::value_t::boolean:
    return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
  // The parser stores whole numbers without a minus sign as unsigned, so 18446744073709551615
  // prints in full here, where a signed read could not hold it.
  case Json::value_t::number_unsigned:
    return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
  case Json::value_t::number_integer:
    return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
  case Json::value_t::number_float:
    return "floating point `" + format_plain_double(value.get<double>()) + "`";
  case Json::value_t::string:
    return "string " + quote_for_message(value.get_ref<const std::string&>());
  case Json::value_t::array:
    return "sequence";
  case Json::value_t::object:
    return "map";
  default:
    return "value";
  }
}

void decode(Decoder& decoder, std::string& out) { out = decoder.read_string("a string"); }
void decode(Decoder& decoder, bool& out) { out = decoder.read_bool("a boolean"); }
void decode(Decoder& decoder, std::uint64_t& out) {
  out = decoder.read_unsigned(UINT64_MAX, "u64");
}
void decode(Decoder& decoder, std::int64_t& out) {
  out = decoder.read_signed(INT64_MIN, INT64_MAX, "i64");
}
// The bound passed to read_unsigned is what makes the narrowing cast lossless; change the two
// together.
void decode(Decoder& decoder, std::uint32_t& out) {
  out = static_cast<std::uint32_t>(decoder.read_unsigned(UINT32_MAX, "u32"));
}
void decode(Decoder& decoder, std::int32_t& out) {
  out = static_cast<std::int32_t>(decoder.read_signed(INT32_MIN, INT32_MAX, "i32"));
}
void decode(Decoder& decoder, double& out) { out = decoder.read_double("f64"); }
void decode(Decoder& decoder, Json& out) { out = decoder.read_any(); }

// DecodeError does not derive from std::exception, so it needs its own handler; the second one
// covers library and allocation failures. Whatever the body had already written to its targets
// stays there after a failure.
Status guard_decoding(const std::function<void()>& body) {
  try {
    body();
    return {};
  } catch (const DecodeError& error) {
    return fail(error.text());
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

} // namespace quenbrix::json
