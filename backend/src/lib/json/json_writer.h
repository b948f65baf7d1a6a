#pragma once

#include <optional>
#include <string>

#include "json/decoder.h"
#include "json/strict_reader.h"

// The one JSON writer of the program. Records are written in their declaration order
// (OrderedJson); generic values (Json) come out with their keys sorted byte-wise. Text is
// written as UTF-8 without escaping non-ASCII; invalid UTF-8 is replaced by U+FFFD rather
// than failing. Floating point numbers use the shortest text that reads back the same.
namespace quenbrix::json {

// Two-space indentation, no line break after the last bracket.
std::string write_pretty(const OrderedJson& value);
std::string write_pretty(const Json& value);
std::string write_compact(const OrderedJson& value);
std::string write_compact(const Json& value);

// A JSON string literal for `text`, quotes included.
std::string quote(std::string_view text);
// Appends the string literal, or the value as compact JSON text, to `out`.
void append_quoted(std::string& out, std::string_view text);
void append_compact(std::string& out, const OrderedJson& value);
void append_compact(std::string& out, const Json& value);

// A value on its way out, written once: a JSON value, or the same already written as compact
// JSON text straight from the records it came from (a large answer, which is then never built
// as a value nor copied as one).
class Outgoing {
public:
  Outgoing(OrderedJson value) : value_(std::move(value)) {}
  static Outgoing written(std::string compact_text);

  void append_compact(std::string& out) const;
  // The value, read back from its text when it came written.
  OrderedJson value() const;

private:
  Outgoing() = default;
  OrderedJson value_;
  std::optional<std::string> text_;
};

template <Record T> std::string write_record_pretty(const T& record) {
  return write_pretty(encode(record));
}
template <Record T> std::string write_record_compact(const T& record) {
  return write_compact(encode(record));
}

} // namespace quenbrix::json
