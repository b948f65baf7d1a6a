#include "json/json_writer.h"

#include <cstdio>

#include "json/number_text.h"
#include "text/unicode_text.h"

namespace quenbrix::json {

namespace {

void append_quoted(std::string& out, std::string_view raw) {
  const std::string repaired = text::is_valid_utf8(raw) ? std::string() : text::decode_utf8_lossy(raw);
  const std::string_view s = repaired.empty() ? raw : std::string_view(repaired);
  out += '"';
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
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
    default:
      if (c < 0x20) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
        out += buffer;
      } else {
        out += ch;
      }
    }
  }
  out += '"';
}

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

template <class J> void append(std::string& out, const J& value, int indent, int depth) {
  const bool pretty = indent > 0;
  const auto newline = [&](int level) {
    if (pretty) {
      out += '\n';
      out.append(static_cast<std::size_t>(level * indent), ' ');
    }
  };
  if (value.is_object()) {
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

} // namespace quenbrix::json
