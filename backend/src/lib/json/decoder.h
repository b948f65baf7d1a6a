#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The strict JSON reader's decoding interface. A decoder reads one JSON value either from
// file text (failures carry "at line L column C") or from a value already in memory
// (command arguments; failures carry no position). Typed reading, record schemas and the
// public entry points live in json/strict_reader.h.
namespace quenbrix::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Thrown only inside the reader; the entry points turn it into a failure text.
struct DecodeError {
  std::string message;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string text() const;
};

// Raises a failure that the reader places at the position it has reached.
[[noreturn]] void raise(std::string message);

// Texts of the form the reader uses for failures raised by typed reading.
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

// How a value is named in an "invalid type" text: "integer `1`", "string \"x\"", "map", ...
std::string describe_unexpected(const Json& value);

class SeqAccess {
public:
  virtual ~SeqAccess() = default;
  // True when another element follows; the decoder is then positioned on it and the
  // caller must read it.
  virtual bool next_element() = 0;
};

class MapAccess {
public:
  virtual ~MapAccess() = default;
  // True when another entry follows; the caller must then read its value.
  virtual bool next_key(std::string& key) = 0;
};

class Decoder {
public:
  virtual ~Decoder() = default;

  virtual std::string read_string(std::string_view expected) = 0;
  virtual bool read_bool(std::string_view expected) = 0;
  virtual std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) = 0;
  virtual std::int64_t read_signed(std::int64_t min, std::int64_t max,
                                   std::string_view expected) = 0;
  virtual double read_double(std::string_view expected) = 0;
  // Consumes a null and answers false, or answers true leaving the value to be read.
  virtual bool read_option() = 0;
  // Any JSON value, unchanged.
  virtual Json read_any() = 0;
  // Reads a value of any kind and drops it.
  virtual void skip() = 0;

  virtual void read_seq(std::string_view expected, const std::function<void(SeqAccess&)>& visit) = 0;
  virtual void read_map(std::string_view expected, const std::function<void(MapAccess&)>& visit) = 0;
  // A record: an object of named fields, or an array of the values in field order.
  virtual void read_struct(std::string_view expected,
                           const std::function<void(SeqAccess&)>& visit_seq,
                           const std::function<void(MapAccess&)>& visit_map) = 0;
};

} // namespace quenbrix::json
