#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/decoder.h"

// The one strict JSON reader of the program. Records describe their fields once in a
// `RecordSchema`; the same schema reads them from file text, reads them from command
// arguments, and writes them in declaration order (json/json_writer.h).
//
//   template <> struct RecordTraits<MemorySettings> {
//     static const RecordSchema<MemorySettings>& schema();
//   };
//   auto settings = read_text<MemorySettings>(file_text);     // "... at line 1 column 7"
//   auto argument = read_value<MemorySettings>(args["settings"]);
namespace quenbrix::json {

template <class T> struct RecordTraits;

template <class T>
concept Record = requires { RecordTraits<T>::schema(); };

// What a field does when its key is missing (or its element, in array form).
enum class Missing { use_default, fail };

template <class T> struct FieldSpec {
  std::string_view name;
  Missing missing = Missing::use_default;
  std::function<void(Decoder&, T&)> read;
  // Adds the field to an object being written; may leave it out.
  std::function<void(const T&, OrderedJson&)> write;
};

template <class T> struct RecordSchema {
  std::string name; // the type name used in texts: "struct {name}"
  std::vector<FieldSpec<T>> fields;
};

// Typed reading of the value at the decoder.
void decode(Decoder& decoder, std::string& out);
void decode(Decoder& decoder, bool& out);
void decode(Decoder& decoder, std::uint64_t& out);
void decode(Decoder& decoder, std::int64_t& out);
void decode(Decoder& decoder, std::uint32_t& out);
void decode(Decoder& decoder, std::int32_t& out);
void decode(Decoder& decoder, double& out);
void decode(Decoder& decoder, Json& out);

template <class T> void decode(Decoder& decoder, std::optional<T>& out);
template <class T> void decode(Decoder& decoder, std::vector<T>& out);
template <class T> void decode(Decoder& decoder, std::map<std::string, T>& out);
template <Record T> void decode(Decoder& decoder, T& out);

// Writing of a typed value as a JSON value.
inline OrderedJson encode(const std::string& value) { return value; }
inline OrderedJson encode(bool value) { return value; }
inline OrderedJson encode(std::uint64_t value) { return value; }
inline OrderedJson encode(std::int64_t value) { return value; }
inline OrderedJson encode(std::uint32_t value) { return value; }
inline OrderedJson encode(std::int32_t value) { return value; }
inline OrderedJson encode(double value) { return value; }
inline OrderedJson encode(const Json& value) { return OrderedJson(value); }
template <class T> OrderedJson encode(const std::optional<T>& value);
template <class T> OrderedJson encode(const std::vector<T>& value);
template <class T> OrderedJson encode(const std::map<std::string, T>& value);
template <Record T> OrderedJson encode(const T& value);

// A field that takes the record's default value when missing.
template <class T, class M> FieldSpec<T> field(std::string_view name, M T::* member) {
  return FieldSpec<T>{name, Missing::use_default,
                      [member](Decoder& decoder, T& out) { decode(decoder, out.*member); },
                      [name, member](const T& in, OrderedJson& object) {
                        object[std::string(name)] = encode(in.*member);
                      }};
}

// A field without which the record cannot be read ("missing field `{name}`").
template <class T, class M> FieldSpec<T> required_field(std::string_view name, M T::* member) {
  FieldSpec<T> spec = field(name, member);
  spec.missing = Missing::fail;
  return spec;
}

// Decoder over file text, positions counted as lines and byte columns. The caller must
// call `finish` after the value to refuse trailing characters.
class TextDecoder;
std::unique_ptr<Decoder> make_text_decoder(std::string_view text);
void finish_text(Decoder& text_decoder);
std::unique_ptr<Decoder> make_value_decoder(const Json& value);

// Reads the whole text as one T. Failures are the reader's texts with their position.
template <class T> Result<T> read_text(std::string_view text);
// Reads a value already in memory as T. Failures carry no position.
template <class T> Result<T> read_value(const Json& value);

// Runs `body`, turning a reader failure into its text.
Status guard_decoding(const std::function<void()>& body);

// ---- templates ----

template <class T> void decode(Decoder& decoder, std::optional<T>& out) {
  if (!decoder.read_option()) {
    out.reset();
    return;
  }
  T value{};
  decode(decoder, value);
  out = std::move(value);
}

template <class T> void decode(Decoder& decoder, std::vector<T>& out) {
  out.clear();
  decoder.read_seq("a sequence", [&](SeqAccess& seq) {
    while (seq.next_element()) {
      T value{};
      decode(decoder, value);
      out.push_back(std::move(value));
    }
  });
}

template <class T> void decode(Decoder& decoder, std::map<std::string, T>& out) {
  out.clear();
  decoder.read_map("a map", [&](MapAccess& map) {
    std::string key;
    while (map.next_key(key)) {
      T value{};
      decode(decoder, value);
      out.insert_or_assign(key, std::move(value));
    }
  });
}

template <Record T> void decode(Decoder& decoder, T& out) {
  const RecordSchema<T>& schema = RecordTraits<T>::schema();
  const std::string expected = "struct " + schema.name;
  const auto visit_seq = [&](SeqAccess& seq) {
    T value{};
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      if (seq.next_element()) {
        schema.fields[i].read(decoder, value);
      } else if (schema.fields[i].missing == Missing::fail) {
        raise(invalid_length(i, expected + " with " + std::to_string(schema.fields.size()) +
                                    (schema.fields.size() == 1 ? " element" : " elements")));
      }
    }
    out = std::move(value);
  };
  const auto visit_map = [&](MapAccess& map) {
    T value{};
    std::vector<bool> seen(schema.fields.size(), false);
    std::string key;
    while (map.next_key(key)) {
      std::size_t index = 0;
      while (index < schema.fields.size() && schema.fields[index].name != key) {
        ++index;
      }
      if (index == schema.fields.size()) {
        decoder.skip();
        continue;
      }
      if (seen[index]) {
        raise(duplicate_field(key));
      }
      seen[index] = true;
      schema.fields[index].read(decoder, value);
    }
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      if (!seen[i] && schema.fields[i].missing == Missing::fail) {
        raise(missing_field(schema.fields[i].name));
      }
    }
    out = std::move(value);
  };
  decoder.read_struct(expected, visit_seq, visit_map);
}

template <class T> OrderedJson encode(const std::optional<T>& value) {
  return value ? encode(*value) : OrderedJson(nullptr);
}

template <class T> OrderedJson encode(const std::vector<T>& value) {
  OrderedJson array = OrderedJson::array();
  for (const T& element : value) {
    array.push_back(encode(element));
  }
  return array;
}

template <class T> OrderedJson encode(const std::map<std::string, T>& value) {
  OrderedJson object = OrderedJson::object();
  for (const auto& [key, element] : value) {
    object[key] = encode(element);
  }
  return object;
}

template <Record T> OrderedJson encode(const T& value) {
  OrderedJson object = OrderedJson::object();
  for (const FieldSpec<T>& spec : RecordTraits<T>::schema().fields) {
    spec.write(value, object);
  }
  return object;
}

template <class T> Result<T> read_text(std::string_view text) {
  T value{};
  const std::unique_ptr<Decoder> decoder = make_text_decoder(text);
  Status status = guard_decoding([&] {
    decode(*decoder, value);
    finish_text(*decoder);
  });
  if (!status) {
    return status.failure();
  }
  return value;
}

template <class T> Result<T> read_value(const Json& json_value) {
  T value{};
  const std::unique_ptr<Decoder> decoder = make_value_decoder(json_value);
  Status status = guard_decoding([&] { decode(*decoder, value); });
  if (!status) {
    return status.failure();
  }
  return value;
}

} // namespace quenbrix::json
