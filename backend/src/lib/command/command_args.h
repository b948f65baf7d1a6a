/*
 * Describes the arguments a command expects and holds the values once they are read. The helper
 * functions build an ArgSpec from a key and a kind, and record_arg adds a reader for its type.
 * CommandArgs keeps the values as std::any, so whoever fills it must store exactly the type that
 * the matching getter casts to.
 */
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "host/channel.h"
#include "json/strict_reader.h"

namespace quenbrix {

// Kinds of arguments the page sends.
enum class ArgKind { string, optional_string, boolean, string_list, message_list, record, channel };

struct ArgSpec {
  std::string key; // camelCase, as the page sends it
  ArgKind kind;
  // Records only: reads the value as the record type.
  std::function<Result<std::any>(const json::Json&)> read_record;
};

inline ArgSpec string_arg(std::string key) { return {std::move(key), ArgKind::string, {}}; }
inline ArgSpec optional_string_arg(std::string key) {
  return {std::move(key), ArgKind::optional_string, {}};
}
inline ArgSpec boolean_arg(std::string key) { return {std::move(key), ArgKind::boolean, {}}; }
inline ArgSpec string_list_arg(std::string key) {
  return {std::move(key), ArgKind::string_list, {}};
}
inline ArgSpec message_list_arg(std::string key) {
  return {std::move(key), ArgKind::message_list, {}};
}
inline ArgSpec channel_arg(std::string key) { return {std::move(key), ArgKind::channel, {}}; }

// The record type is known only here, so the reader captures it in a lambda and hides the result
// in std::any. A failed read passes its failure on unchanged.
template <json::Record T> ArgSpec record_arg(std::string key) {
  return {std::move(key), ArgKind::record, [](const json::Json& value) -> Result<std::any> {
            Result<T> record = json::read_value<T>(value);
            if (!record) {
              return record.failure();
            }
            return std::any(std::move(record).value());
          }};
}

// The arguments of one call, extracted and checked before the body runs.
class CommandArgs {
public:
  // A key that was never set throws std::out_of_range, and a value of another type throws
  // std::bad_any_cast. The reference points into this object and is valid only while the value
  // stays in it.
  const std::string& string(const std::string& key) const {
    return std::any_cast<const std::string&>(values_.at(key));
  }
  std::optional<std::string> optional_string(const std::string& key) const {
    return std::any_cast<std::optional<std::string>>(values_.at(key));
  }
  bool boolean(const std::string& key) const { return std::any_cast<bool>(values_.at(key)); }
  const std::vector<std::string>& strings(const std::string& key) const {
    return std::any_cast<const std::vector<std::string>&>(values_.at(key));
  }
  const std::vector<json::Json>& messages(const std::string& key) const {
    return std::any_cast<const std::vector<json::Json>&>(values_.at(key));
  }
  // T must be the very type given to record_arg; std::any does no conversions.
  template <class T> const T& record(const std::string& key) const {
    return std::any_cast<const T&>(values_.at(key));
  }
  ChannelPtr channel(const std::string& key) const {
    return std::any_cast<ChannelPtr>(values_.at(key));
  }

  // Setting a key again replaces its value.
  void set(const std::string& key, std::any value) { values_[key] = std::move(value); }

private:
  std::map<std::string, std::any> values_;
};

} // namespace quenbrix
