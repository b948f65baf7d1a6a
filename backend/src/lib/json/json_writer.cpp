/*
 * Writes JSON values as text, compact or indented by two spaces, through one recursive template
 * that serves both the ordered and the sorted JSON type. Every string and key goes through
 * append_quoted, which repairs invalid UTF-8 on the way. Outgoing holds either a value or text
 * already written, and gives back whichever form is asked for.
 */
#include "json/json_writer.h"

#include <cstdio>

#include "json/number_text.h"
#include "text/unicode_text.h"

namespace quenbrix::json {

namespace {

// Whether a byte is written escaped inside a JSON string.
constexpr bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

} // namespace

void append_quoted(std::string& out, std::string_view raw) {
  const std::string repaired = text::is_valid_utf8(raw) ? std::string() : text::decode_utf8_lossy(raw);
  // `repaired` stays empty for valid input, so `s` views the caller's bytes without a copy;
  // otherwise it views `repaired`, which therefore has to live until the end of the function.
  const std::string_view s = repaired.empty() ? raw : std::string_view(repaired);
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // As a signed char, UTF-8 bytes from 0x80 up would be negative, fall below 0x20 and be
    // escaped.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) {
      continue;
    }
    // Runs of plain bytes go out whole.
    out.append(s.data() + run, i - run);
    // For a"b the quote at index 1 sends out a, sets `run` to 2, and the append after the loop
    // adds b.
    run = i + 1;
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default: {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

template <class J> void append_scalar(std::string& out, const J& value) {
  switch (value.type()) {
  case J::value_t::null:
    out += "null";
    break;
  case J::value_t::boolean:
    out += value.template get<bool>() ? "true" : "false";
    break;
  case J::value_t::number_unsigned:
    out += std::to_string(value.template get<std::uint64_t>());
    break;
  case J::value_t::number_integer:
    out += std::to_string(value.template get<std::int64_t>());
    break;
  case J::value_t::number_float:
    out += format_json_double(value.template get<double>());
    break;
  case J::value_t::string:
    append_quoted(out, value.template get_ref<const std::string&>());
    break;
  default:
    out += "null";
  }
}

// `depth` is the level of the value itself: its members go one level deeper and its closing
// bracket returns to `depth`. With indent 2, {"a":[1]} puts "a" after two spaces, 1 after four, ]
// after two and } at the margin. The recursion goes one call deeper per level, so the caller has
// to bound the nesting.
template <class J> void append(std::string& out, const J& value, int indent, int depth) {
  const bool pretty = indent > 0;
  const auto newline = [&](int level) {
    if (pretty) {
      out += '\n';
      out.append(static_cast<std::size_t>(level * indent), ' ');
    }
  };
  if (value.is_object()) {
    // Returns before any newline, so an empty object stays {} in the indented form too.
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) {
        out += ',';
      }
      first = false;
      newline(depth + 1);
      append_quoted(out, it.key());
      out += pretty ? ": " : ":";
      append(out, it.value(), indent, depth + 1);
    }
    newline(depth);
    out += '}';
  } else if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) {
        out += ',';
      }
      first = false;
      newline(depth + 1);
      append(out, element, indent, depth + 1);
    }
    newline(depth);
    out += ']';
  } else {
    append_scalar(out, value);
  }
}

template <class J> std::string write(const J& value, int indent) {
  std::string out;
  append(out, value, indent, 0);
  return out;
}

} // namespace

std::string write_pretty(const OrderedJson& value) { return write(value, 2); }
std::string write_pretty(const Json& value) { return write(value, 2); }
std::string write_compact(const OrderedJson& value) { return write(value, 0); }
std::string write_compact(const Json& value) { return write(value, 0); }

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

void append_compact(std::string& out, const OrderedJson& value) {
  append(out, value, 0, 0);
}

void append_compact(std::string& out, const Json& value) {
  append(out, value, 0, 0);
}

Outgoing Outgoing::written(std::string compact_text) {
  Outgoing outgoing;
  outgoing.text_ = std::move(compact_text);
  return outgoing;
}

void Outgoing::append_compact(std::string& out) const {
  if (text_) {
    out += *text_;
  } else {
    json::append_compact(out, value_);
  }
}

// Parses the held text anew on each call and throws if it is not valid JSON; `written` does not
// check it.
OrderedJson Outgoing::value() const {
  return text_ ? OrderedJson::parse(*text_) : value_;
}

} // namespace quenbrix::json
