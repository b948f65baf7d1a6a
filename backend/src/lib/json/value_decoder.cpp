// Decoding of values already in memory (command arguments). Failures carry no position.

#include "json/strict_reader.h"

namespace quenbrix::json {

namespace {

// A stack of pointers into the caller's tree serves as the cursor: the top is the value the next
// read consumes. The sequence and map walkers push one child per step, so a visitor must read or
// skip that child before asking for the next one. The tree is borrowed and must outlive the
// decoder.
class ValueDecoder final : public Decoder {
public:
  explicit ValueDecoder(const Json& root) { stack_.push_back(&root); }

  std::string read_string(std::string_view expected) override {
    const Json& v = take();
    if (!v.is_string()) {
      raise(invalid_type(describe_unexpected(v), expected));
    }
    return v.get<std::string>();
  }

  bool read_bool(std::string_view expected) override {
    const Json& v = take();
    if (!v.is_boolean()) {
      raise(invalid_type(describe_unexpected(v), expected));
    }
    return v.get<bool>();
  }

  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) override {
    const Json& v = take();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) {
      return v.get<std::uint64_t>();
    }
    number_failure(v, expected);
  }

  std::int64_t read_signed(std::int64_t min, std::int64_t max,
                           std::string_view expected) override {
    const Json& v = take();
    // This branch relies on min <= 0 <= max: min is not compared here, and a negative max would
    // become a huge bound in the cast.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(max)) {
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    // is_number_integer() is true for unsigned values too, so they are excluded here. Otherwise
    // 18446744073709551615 would read as -1 and pass a range of -128 to 127.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= min &&
        v.get<std::int64_t>() <= max) {
      return v.get<std::int64_t>();
    }
    number_failure(v, expected);
  }

  double read_double(std::string_view expected) override {
    const Json& v = take();
    if (!v.is_number()) {
      raise(invalid_type(describe_unexpected(v), expected));
    }
    // Integers are accepted as well, and those beyond 2^53 may be rounded.
    return v.get<double>();
  }

  bool read_option() override {
    // Only a null is consumed. Any other value stays on the stack for the caller's next read.
    if (current().is_null()) {
      take();
      return false;
    }
    return true;
  }

  Json read_any() override { return take(); }

  // One pop drops a whole subtree, since children are pushed only while their container is
  // visited.
  void skip() override { take(); }

  void read_seq(std::string_view expected,
                const std::function<void(SeqAccess&)>& visit) override {
    const Json& v = take();
    if (!v.is_array()) {
      raise(invalid_type(describe_unexpected(v), expected));
    }
    visit_array(v, visit);
  }

  void read_map(std::string_view expected,
                const std::function<void(MapAccess&)>& visit) override {
    const Json& v = take();
    if (!v.is_object()) {
      raise(invalid_type(describe_unexpected(v), expected));
    }
    visit_object(v, visit);
  }

  void read_struct(std::string_view expected, const std::function<void(SeqAccess&)>& visit_seq,
                   const std::function<void(MapAccess&)>& visit_map) override {
    const Json& v = take();
    if (v.is_array()) {
      visit_array(v, visit_seq);
    } else if (v.is_object()) {
      visit_object(v, visit_map);
    } else {
      raise(invalid_type(describe_unexpected(v), expected));
    }
  }

private:
  class Seq final : public SeqAccess {
  public:
    Seq(ValueDecoder& d, const Json& array) : d_(d), array_(array) {}
    bool next_element() override {
      if (next_ >= array_.size()) {
        return false;
      }
      // The pointer goes to the element inside the tree, so it stays valid when the stack grows.
      d_.stack_.push_back(&array_[next_++]);
      return true;
    }
    std::size_t remaining() const { return array_.size() - next_; }

  private:
    ValueDecoder& d_;
    const Json& array_;
    std::size_t next_ = 0;
  };

  class Map final : public MapAccess {
  public:
    Map(ValueDecoder& d, const Json& object) : d_(d), it_(object.begin()), end_(object.end()) {}
    bool next_key(std::string& key) override {
      if (it_ == end_) {
        return false;
      }
      key = it_.key();
      d_.stack_.push_back(&it_.value());
      ++it_;
      return true;
    }

  private:
    ValueDecoder& d_;
    Json::const_iterator it_;
    Json::const_iterator end_;
  };

  void visit_array(const Json& array, const std::function<void(SeqAccess&)>& visit) {
    Seq seq(*this, array);
    visit(seq);
    // A visitor that stops early is an error: taking two elements of [1,2,3] leaves one and
    // reports length 3. Too few elements is for the visitor to notice, when next_element() returns
    // false.
    if (seq.remaining() != 0) {
      raise(invalid_length(array.size(), "fewer elements in array"));
    }
  }

  void visit_object(const Json& object, const std::function<void(MapAccess&)>& visit) {
    Map map(*this, object);
    // Entries the visitor never asked for were never pushed, so stopping early leaves nothing
    // behind.
    visit(map);
  }

  // An integer that got here has the right type but is out of range: with a maximum of 255, 256 is
  // an invalid value, while 1.5 or a string is an invalid type. Callers end without a return, so
  // this must not return.
  [[noreturn]] static void number_failure(const Json& v, std::string_view expected) {
    if (v.is_number_integer()) {
      raise(invalid_value(describe_unexpected(v), expected));
    }
    raise(invalid_type(describe_unexpected(v), expected));
  }

  const Json& current() const { return *stack_.back(); }

  // The value to read next; each value is read once.
  const Json& take() {
    // The reference handed out points into the tree, not the stack, so it outlives the pop. The
    // stack must not be empty.
    const Json* v = stack_.back();
    stack_.pop_back();
    return *v;
  }

  std::vector<const Json*> stack_;
};

} // namespace

// The decoder keeps a pointer to `value`, so a temporary must not be passed if the decoder is used
// after that statement.
std::unique_ptr<Decoder> make_value_decoder(const Json& value) {
  return std::make_unique<ValueDecoder>(value);
}

} // namespace quenbrix::json
