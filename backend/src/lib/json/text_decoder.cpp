// Decoding of JSON file text. Positions follow one rule: a failure found on a character
// that was only looked at names that character's column; a failure found after reading a
// value names the column of the value's last byte. Columns count bytes from 1; an empty
// line is column 0.

#include <charconv>
#include <cmath>
#include <limits>

#include "json/depth_limit.h"
#include "json/number_text.h"
#include "json/strict_reader.h"
#include "text/hex_digits.h"
#include "text/unicode_text.h"

namespace quenbrix::json {

namespace {

bool is_json_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// A parsed number before it is judged by the type that wanted it.
Json number_value(bool negative, std::uint64_t magnitude) {
  if (!negative) {
    return magnitude;
  }
  // An integer has no negative zero, so "-0" becomes a double to keep its sign. The integer
  // readers therefore refuse it as a floating point number.
  if (magnitude == 0) {
    return -0.0;
  }
  // The limit is 2^63, the magnitude of INT64_MIN. Subtracting in unsigned arithmetic before the
  // cast reaches that value without signed overflow; anything larger falls through to a double.
  if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
    return static_cast<std::int64_t>(0 - magnitude);
  }
  return -static_cast<double>(magnitude);
}

} // namespace

// Recursive descent over a borrowed text with a single cursor, i_, that the nested Seq and Map
// objects move too. Failures leave as DecodeError exceptions, and a compound value is closed by
// the decoder itself once its visitor returns.
class TextDecoder final : public Decoder {
public:
  explicit TextDecoder(std::string_view text) : s_(text) {}

  std::string read_string(std::string_view expected) override {
    const int c = peek_value_start();
    if (c != '"') {
      invalid_type_here(expected);
    }
    ++i_;
    std::string out;
    parse_string(out, true);
    return out;
  }

  bool read_bool(std::string_view expected) override {
    const int c = peek_value_start();
    if (c == 't') {
      ++i_;
      parse_ident("rue");
      return true;
    }
    if (c == 'f') {
      ++i_;
      parse_ident("alse");
      return false;
    }
    invalid_type_here(expected);
  }

  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) override {
    const Json number = read_number(expected);
    // The number is fully read before its range is judged, so a refusal names its last digit: 300
    // with a max of 255 fails on the final 0.
    if (number.is_number_unsigned() && number.get<std::uint64_t>() <= max) {
      return number.get<std::uint64_t>();
    }
    number_failure(number, expected);
  }

  std::int64_t read_signed(std::int64_t min, std::int64_t max,
                           std::string_view expected) override {
    const Json number = read_number(expected);
    if (number.is_number_unsigned() &&
        number.get<std::uint64_t>() <= static_cast<std::uint64_t>(max)) {
      return static_cast<std::int64_t>(number.get<std::uint64_t>());
    }
    // is_number_integer is also true for unsigned values, hence the extra test. Only negative
    // numbers reach this branch successfully, which is why min is checked here and not above.
    if (number.is_number_integer() && !number.is_number_unsigned() &&
        number.get<std::int64_t>() >= min && number.get<std::int64_t>() <= max) {
      return number.get<std::int64_t>();
    }
    number_failure(number, expected);
  }

  double read_double(std::string_view expected) override {
    // Integers are accepted as well: "3" reads as 3.0.
    return read_number(expected).get<double>();
  }

  bool read_option() override {
    // The colon must be taken before looking for null. When something other than null follows, the
    // cursor stays on it for the next read, which no longer finds a pending colon.
    before_value();
    const int c = peek_whitespace();
    if (c == 'n') {
      ++i_;
      parse_ident("ull");
      return false;
    }
    return true;
  }

  Json read_any() override { return parse_value(); }

  // The skipped value is still parsed in full, so bad syntax or too much nesting under an unknown
  // key fails the read.
  void skip() override { parse_value(); }

  void read_seq(std::string_view expected,
                const std::function<void(SeqAccess&)>& visit) override {
    const int c = peek_value_start();
    if (c != '[') {
      invalid_type_here(expected);
    }
    // The depth check comes before the bracket is consumed, so its failure names the bracket
    // itself.
    enter();
    ++i_;
    visit_compound([&] {
      Seq seq(*this);
      visit(seq);
    }, [&] { end_seq(); });
    leave();
  }

  void read_map(std::string_view expected,
                const std::function<void(MapAccess&)>& visit) override {
    const int c = peek_value_start();
    if (c != '{') {
      invalid_type_here(expected);
    }
    enter();
    ++i_;
    visit_compound([&] {
      Map map(*this);
      visit(map);
    }, [&] { end_map(); });
    leave();
  }

  void read_struct(std::string_view expected, const std::function<void(SeqAccess&)>& visit_seq,
                   const std::function<void(MapAccess&)>& visit_map) override {
    const int c = peek_value_start();
    // A record may come as an array, its elements matched to the fields by position, or as an
    // object matched by key.
    if (c == '[') {
      enter();
      ++i_;
      visit_compound([&] {
        Seq seq(*this);
        visit_seq(seq);
      }, [&] { end_seq(); });
      leave();
    } else if (c == '{') {
      enter();
      ++i_;
      visit_compound([&] {
        Map map(*this);
        visit_map(map);
      }, [&] { end_map(); });
      leave();
    } else {
      invalid_type_here(expected);
    }
  }

  void finish() {
    if (peek_whitespace() >= 0) {
      peek_error("trailing characters");
    }
  }

private:
  // Steps through an array and leaves the cursor on the next element, which the visitor must read
  // before asking again. The closing bracket is not consumed here, so further calls after the end
  // keep returning false; record decoding relies on this when an array has fewer elements than
  // fields.
  class Seq final : public SeqAccess {
  public:
    explicit Seq(TextDecoder& d) : d_(d) {}
    bool next_element() override {
      const int c = d_.peek_whitespace();
      if (c < 0) {
        d_.peek_error("EOF while parsing a list");
      }
      if (c == ']') {
        return false;
      }
      if (first_) {
        first_ = false;
        return true;
      }
      if (c != ',') {
        d_.peek_error("expected `,` or `]`");
      }
      ++d_.i_;
      const int next = d_.peek_whitespace();
      // Without this look ahead, "[1,]" would report a missing value at the bracket rather than
      // the trailing comma.
      if (next == ']') {
        d_.peek_error("trailing comma");
      }
      if (next < 0) {
        d_.peek_error("EOF while parsing a value");
      }
      return true;
    }

  private:
    TextDecoder& d_;
    bool first_ = true;
  };

  // Steps through an object, handing out keys with their escapes decoded. The visitor must read or
  // skip the value after each key; otherwise the next call meets the colon where it expects a
  // comma or the closing brace.
  class Map final : public MapAccess {
  public:
    explicit Map(TextDecoder& d) : d_(d) {}
    bool next_key(std::string& key) override {
      int c = d_.peek_whitespace();
      if (c < 0) {
        d_.peek_error("EOF while parsing an object");
      }
      if (c == '}') {
        return false;
      }
      if (first_) {
        first_ = false;
        if (c != '"') {
          d_.peek_error("key must be a string");
        }
      } else if (c == ',') {
        ++d_.i_;
        c = d_.peek_whitespace();
        if (c == '}') {
          d_.peek_error("trailing comma");
        }
        if (c < 0) {
          d_.peek_error("EOF while parsing a value");
        }
        if (c != '"') {
          d_.peek_error("key must be a string");
        }
      } else {
        d_.peek_error("expected `,` or `}`");
      }
      ++d_.i_;
      key.clear();
      d_.parse_string(key, true);
      // The colon is left for the value's read. A visitor that rejects the key, for example as a
      // duplicate, thus fails at the key's closing quote, before the colon is looked at.
      d_.pending_map_ = this;
      return true;
    }

    // Called by the decoder before it reads the value that follows a key.
    void consume_colon() {
      // Cleared first, so that the value's own reads do not look for a second colon and a nested
      // object can register its own keys.
      d_.pending_map_ = nullptr;
      const int c = d_.peek_whitespace();
      if (c == ':') {
        ++d_.i_;
        return;
      }
      d_.peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`");
    }

  private:
    TextDecoder& d_;
    bool first_ = true;
  };

  // Before any value: the colon of a key that was just read.
  void before_value() {
    if (pending_map_ != nullptr) {
      pending_map_->consume_colon();
    }
  }

  void visit_compound(const std::function<void()>& visit, const std::function<void()>& end) {
    try {
      // A visitor's own failure, such as a missing field, has no position yet. Running end first
      // moves the cursor past the closing bracket if it is next: for {"a":1} lacking a required
      // field, the failure lands on the brace, column 7. A second failure from end is dropped in
      // favour of the first, and errors already placed by an inner level pass through unchanged.
      visit();
    } catch (DecodeError& error) {
      if (!error.positioned) {
        try {
          end();
        } catch (const DecodeError&) {
        }
        place(error, i_);
      }
      throw;
    }
    end();
  }

  void end_seq() {
    const int c = peek_whitespace();
    if (c == ']') {
      ++i_;
      return;
    }
    // Reached when the visitor stopped before the array did, as when a record has fewer fields
    // than elements. For a one-field record, "[1,2]" fails on the 2, at column 4.
    if (c == ',') {
      ++i_;
      if (peek_whitespace() == ']') {
        peek_error("trailing comma");
      }
      peek_error("trailing characters");
    }
    if (c < 0) {
      peek_error("EOF while parsing a list");
    }
    peek_error("trailing characters");
  }

  void end_map() {
    const int c = peek_whitespace();
    if (c == '}') {
      ++i_;
      return;
    }
    if (c == ',') {
      peek_error("trailing comma");
    }
    if (c < 0) {
      peek_error("EOF while parsing an object");
    }
    peek_error("trailing characters");
  }

  // Arrays and objects nest through recursive calls, so this limit also bounds the use of the
  // stack. Each enter is paired with a leave once the compound has closed.
  void enter() {
    if (++depth_ > max_json_depth) {
      peek_error("recursion limit exceeded");
    }
  }
  void leave() { --depth_; }

  // The next byte after whitespace, or -1 at the end.
  int peek_whitespace() {
    while (i_ < s_.size() && is_json_space(static_cast<unsigned char>(s_[i_]))) {
      ++i_;
    }
    // The cast to unsigned char keeps bytes from 0x80 up positive, so none of them can be mistaken
    // for the -1 that marks the end.
    return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
  }

  int peek_value_start() {
    before_value();
    const int c = peek_whitespace();
    if (c < 0) {
      peek_error("EOF while parsing a value");
    }
    return c;
  }

  void place(DecodeError& error, std::size_t index) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    error.positioned = true;
    error.line = line;
    error.column = index - line_start;
  }

  [[noreturn]] void error_at(std::string message, std::size_t index) const {
    DecodeError error{std::move(message)};
    place(error, index);
    throw error;
  }
  [[noreturn]] void error(std::string message) const { error_at(std::move(message), i_); }
  [[noreturn]] void peek_error(std::string message) const {
    // The looked-at byte is not consumed yet, so one is added to name it. At the end of the text
    // there is no such byte, and the cap names the last one instead.
    error_at(std::move(message), std::min(i_ + 1, s_.size()));
  }

  void parse_ident(std::string_view rest) {
    for (const char expected : rest) {
      if (i_ >= s_.size()) {
        error("EOF while parsing a value");
      }
      // The byte is consumed before the comparison result is used, so a mismatch names the wrong
      // byte. What follows the word is not checked here: in "nullx" the x is refused by whoever
      // reads on.
      if (s_[i_++] != expected) {
        error("expected ident");
      }
    }
  }

  // After the opening quote.
  void parse_string(std::string& out, bool validate) {
    // Text is appended to out without clearing it, and the closing quote is consumed.
    while (true) {
      if (i_ >= s_.size()) {
        error("EOF while parsing a string");
      }
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        ++i_;
        parse_escape(out, validate);
      } else if (c < 0x20) {
        ++i_;
        error("control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
      } else {
        const std::size_t start = i_;
        std::size_t next = i_;
        const char32_t decoded = text::next_code_point(s_, next);
        // U+FFFD stands both for bytes that do not decode and for a genuine replacement character
        // in the text. Comparing with its own three-byte encoding tells them apart, so the genuine
        // one is accepted.
        if (decoded == 0xFFFD && s_.compare(start, 3, "\xEF\xBF\xBD") != 0) {
          i_ = next;
          error("invalid unicode code point");
        }
        out.append(s_.substr(start, next - start));
        i_ = next;
      }
    }
  }

  std::uint32_t decode_hex_escape() {
    // i_ does not pass the end, so the subtraction cannot wrap. With fewer than four bytes left,
    // the cursor jumps to the end and the failure names the last byte.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      error("EOF while parsing a string");
    }
    std::uint32_t n = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      const int h = text::hex_digit_value(s_[i_ + k]);
      // A bad digit is only noted and the loop goes on, so the failure names the last of the four
      // bytes. For "00e9" the result is 14 * 16 + 9 = 0xE9.
      valid = valid && h >= 0;
      n = n * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!valid) {
      error("invalid escape");
    }
    return n;
  }

  void parse_escape(std::string& out, bool validate) {
    if (i_ >= s_.size()) {
      error("EOF while parsing a string");
    }
    const char c = s_[i_++];
    switch (c) {
    case '"':
      out += '"';
      return;
    case '\\':
      out += '\\';
      return;
    case '/':
      out += '/';
      return;
    case 'b':
      out += '\b';
      return;
    case 'f':
      out += '\f';
      return;
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case 'u':
      parse_unicode_escape(out, validate);
      return;
    default:
      error("invalid escape");
    }
  }

  void parse_unicode_escape(std::string& out, bool validate) {
    std::uint32_t n = decode_hex_escape();
    if (!validate) {
      return;
    }
    if (n >= 0xDC00 && n <= 0xDFFF) {
      error("lone leading surrogate in hex escape");
    }
    if (n < 0xD800 || n > 0xDBFF) {
      text::append_utf8(out, n);
      return;
    }
    if (i_ >= s_.size()) {
      error("EOF while parsing a string");
    }
    if (s_[i_] != '\\') {
      ++i_;
      error("unexpected end of hex escape");
    }
    ++i_;
    if (i_ >= s_.size()) {
      error("EOF while parsing a string");
    }
    if (s_[i_] != 'u') {
      ++i_;
      error("unexpected end of hex escape");
    }
    ++i_;
    const std::uint32_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
      error("lone leading surrogate in hex escape");
    }
    // Each half carries ten bits. For D83D DE00, 0x3D shifted left by ten is 0xF400, joined with
    // 0x200 it is 0xF600, and adding 0x10000 gives U+1F600.
    text::append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  bool peek_digit() const {
    return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9';
  }

  // At the first byte of a number (a minus sign or a digit).
  Json parse_number() {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) {
      ++i_;
    }
    if (i_ >= s_.size()) {
      error("EOF while parsing a value");
    }
    const char first = s_[i_++];
    bool overflow = false;
    std::uint64_t magnitude = 0;
    if (first == '0') {
      // JSON allows no leading zeros: "01" fails on the 1, while "0.5" and "0e1" go on below.
      if (peek_digit()) {
        peek_error("invalid number");
      }
    } else if (first >= '1' && first <= '9') {
      magnitude = static_cast<std::uint64_t>(first - '0');
      while (peek_digit()) {
        const std::uint64_t digit = static_cast<std::uint64_t>(s_[i_] - '0');
        // Tests whether magnitude * 10 + digit would pass UINT64_MAX without computing it. After
        // 1844674407370955161, a 5 still fits and a 6 does not. Once overflow is set, later digits
        // are only stepped over, since the value is then taken from the token text.
        if (magnitude > (UINT64_MAX - digit) / 10) {
          overflow = true;
        } else if (!overflow) {
          magnitude = magnitude * 10 + digit;
        }
        ++i_;
      }
    } else {
      error("invalid number");
    }
    // An integer too large for 64 bits carries on as a double, which the integer readers refuse
    // and read_double accepts.
    bool is_float = overflow;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (!peek_digit()) {
        if (i_ < s_.size()) {
          peek_error("invalid number");
        }
        peek_error("EOF while parsing a value");
      }
      while (peek_digit()) {
        ++i_;
      }
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
        ++i_;
      }
      if (i_ >= s_.size()) {
        error("EOF while parsing a value");
      }
      if (!peek_digit()) {
        // Consumes the offending byte so that error, which names the last consumed byte, points at
        // it.
        ++i_;
        error("invalid number");
      }
      while (peek_digit()) {
        ++i_;
      }
    }
    // Any fraction or exponent makes the number floating point, even a whole one: "1.0" and "1e2"
    // are not accepted where an integer is wanted.
    if (!is_float) {
      return number_value(negative, magnitude);
    }
    return parse_float(s_.substr(start, i_ - start));
  }

  Json parse_float(std::string_view token) {
    double value = 0;
    const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
      // from_chars reports underflow the same way; a tiny number reads as zero.
      const std::size_t e = token.find_first_of("eE");
      // The sign of the exponent decides: "1e-400" reads as 0.0 and "-1e-400" as -0.0, while
      // "1e400" is refused.
      const bool tiny = e != std::string_view::npos && token.substr(e + 1).find('-') == 0;
      if (!tiny) {
        error("number out of range");
      }
      value = token.front() == '-' ? -0.0 : 0.0;
    }
    if (!std::isfinite(value)) {
      error("number out of range");
    }
    return value;
  }

  Json read_number(std::string_view expected) {
    const int c = peek_value_start();
    if (c != '-' && (c < '0' || c > '9')) {
      invalid_type_here(expected);
    }
    return parse_number();
  }

  [[noreturn]] void number_failure(const Json& number, std::string_view expected) {
    // A floating point number is the wrong type for an integer field, whereas an integer outside
    // the range is the right type with a wrong value.
    if (number.is_number_float()) {
      error(invalid_type(describe_unexpected(number), expected));
    }
    error(invalid_value(describe_unexpected(number), expected));
  }

  // The value at the cursor is of the wrong kind: read enough of it to name it.
  [[noreturn]] void invalid_type_here(std::string_view expected) {
    // Scalars are consumed whole, so the failure names their last byte, and a malformed one
    // reports its syntax error instead of the type mismatch.
    const int c = peek_whitespace();
    Json found;
    switch (c) {
    case 'n':
      ++i_;
      parse_ident("ull");
      found = nullptr;
      break;
    case 't':
      ++i_;
      parse_ident("rue");
      found = true;
      break;
    case 'f':
      ++i_;
      parse_ident("alse");
      found = false;
      break;
    case '"': {
      ++i_;
      std::string text;
      parse_string(text, true);
      found = std::move(text);
      break;
    }
    // Arrays and objects are named by kind without being read. The bracket stays unconsumed, so
    // the position is that of the byte before it: column 0 when it opens the text.
    case '[':
      found = Json::array();
      break;
    case '{':
      found = Json::object();
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        found = parse_number();
        break;
      }
      peek_error("expected value");
    }
    error(invalid_type(describe_unexpected(found), expected));
  }

  Json parse_value() {
    const int c = peek_value_start();
    switch (c) {
    case 'n':
      ++i_;
      parse_ident("ull");
      return nullptr;
    case 't':
      ++i_;
      parse_ident("rue");
      return true;
    case 'f':
      ++i_;
      parse_ident("alse");
      return false;
    case '"': {
      ++i_;
      std::string text;
      parse_string(text, true);
      return text;
    }
    case '[': {
      Json array = Json::array();
      // Going through read_seq and read_map gives generic values the same depth limit, separators
      // and colon handling as typed ones. The expected text can be empty because the opening
      // bracket has already been seen.
      read_seq("", [&](SeqAccess& seq) {
        while (seq.next_element()) {
          array.push_back(parse_value());
        }
      });
      return array;
    }
    case '{': {
      Json object = Json::object();
      read_map("", [&](MapAccess& map) {
        std::string key;
        while (map.next_key(key)) {
          // A repeated key overwrites the earlier value, so {"a":1,"a":2} yields 2; record fields
          // refuse duplicates instead.
          object[key] = parse_value();
        }
      });
      return object;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        return parse_number();
      }
      peek_error("expected value");
    }
  }

  std::string_view s_;
  // The next unread byte, which equals the number of bytes consumed; error and peek_error derive
  // their columns from it.
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  // Set between reading a key and reading its value. It points to a Map living on the stack of the
  // read that is under way, and is not owned.
  Map* pending_map_ = nullptr;
};

std::unique_ptr<Decoder> make_text_decoder(std::string_view text) {
  // The decoder keeps a view, not a copy, so the text must outlive it.
  return std::make_unique<TextDecoder>(text);
}

// The cast is unchecked: the argument must come from make_text_decoder, not from
// make_value_decoder.
void finish_text(Decoder& text_decoder) { static_cast<TextDecoder&>(text_decoder).finish(); }

} // namespace quenbrix::json
