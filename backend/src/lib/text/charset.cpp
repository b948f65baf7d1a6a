/*
 * Turns bytes in a declared or marked encoding into UTF-8 text. decode_body_text takes the charset
 * out of a content type and passes it to decode_text, which resolves the label to an encoding
 * name, lets a byte-order mark overrule it and picks a decoder, with the system converter for what
 * has no decoder here. No decoder reports failure: bad input shows up as U+FFFD, and an unknown
 * label is read as UTF-8. The encoding names link the label table, iconv_name and the comparisons
 * in decode_text, so their spelling must agree in all three.
 */
#include "text/charset.h"

#include <cerrno>
#include <iconv.h>
#include <map>

#include "text/unicode_text.h"

namespace quenbrix::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The list does not own its labels, so a value is good only as long as the array it was written
// in; label_table copies the texts into strings before that array goes away.
struct EncodingLabels {
  const char* name;
  std::initializer_list<const char*> labels;
};

// The label table of the WHATWG Encoding Standard.
const std::map<std::string, std::string>& label_table() {
  // Built once on the first call, which the language makes thread-safe, and only read afterwards.
  // The lambda turns the list of labels per encoding round into a lookup from label to name, such
  // as "latin1" to "windows-1252".
  static const std::map<std::string, std::string> table = [] {
    const EncodingLabels encodings[] = {
        {"UTF-8",
         {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
          "x-unicode20utf8"}},
        {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
        {"ISO-8859-2",
         {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
          "iso_8859-2:1987", "l2", "latin2"}},
        {"ISO-8859-3",
         {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
          "iso_8859-3:1988", "l3", "latin3"}},
        {"ISO-8859-4",
         {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
          "iso_8859-4:1988", "l4", "latin4"}},
        {"ISO-8859-5",
         {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
          "iso_8859-5", "iso_8859-5:1988"}},
        {"ISO-8859-6",
         {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
          "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
          "iso_8859-6", "iso_8859-6:1987"}},
        {"ISO-8859-7",
         {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
          "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"ISO-8859-8",
         {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
          "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
        {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
        {"ISO-8859-10",
         {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"ISO-8859-15",
         {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"ISO-8859-16", {"iso-8859-16"}},
        {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"KOI8-U", {"koi8-ru", "koi8-u"}},
        {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"windows-874",
         {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"windows-1252",
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
          "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
          "us-ascii", "windows-1252", "x-cp1252"}},
        {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"windows-1254",
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
          "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        {"GBK",
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
          "iso-ir-58", "x-gbk"}},
        {"gb18030", {"gb18030"}},
        {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"Shift_JIS",
         {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
          "x-sjis"}},
        {"EUC-KR",
         {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
          "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
        {"replacement",
         {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr",
          "replacement"}},
        {"UTF-16BE", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE",
         {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
        {"x-user-defined", {"x-user-defined"}},
    };
    std::map<std::string, std::string> out;
    for (const EncodingLabels& encoding : encodings) {
      for (const char* label : encoding.labels) {
        // Labels must be written in lower case, because encoding_for_label lowers its text before
        // the lookup. If a label stood under two encodings, emplace would keep the first.
        out.emplace(label, encoding.name);
      }
    }
    return out;
  }();
  return table;
}

// The system converter's name for encodings this file does not decode itself.
const char* iconv_name(std::string_view encoding) {
  // Some encodings go to a converter that covers more than their name says, such as GBK to GB18030
  // and Shift_JIS to CP932. ISO-8859-8-I shares a converter with ISO-8859-8, since the two differ
  // in text direction and not in their bytes.
  static const std::map<std::string_view, const char*> names = {
      {"IBM866", "IBM866"},
      {"ISO-8859-2", "ISO-8859-2"},
      {"ISO-8859-3", "ISO-8859-3"},
      {"ISO-8859-4", "ISO-8859-4"},
      {"ISO-8859-5", "ISO-8859-5"},
      {"ISO-8859-6", "ISO-8859-6"},
      {"ISO-8859-7", "ISO-8859-7"},
      {"ISO-8859-8", "ISO-8859-8"},
      {"ISO-8859-8-I", "ISO-8859-8"},
      {"ISO-8859-10", "ISO-8859-10"},
      {"ISO-8859-13", "ISO-8859-13"},
      {"ISO-8859-14", "ISO-8859-14"},
      {"ISO-8859-15", "ISO-8859-15"},
      {"ISO-8859-16", "ISO-8859-16"},
      {"KOI8-R", "KOI8-R"},
      {"KOI8-U", "KOI8-U"},
      {"macintosh", "MACINTOSH"},
      {"windows-874", "CP874"},
      {"windows-1250", "CP1250"},
      {"windows-1251", "CP1251"},
      {"windows-1253", "CP1253"},
      {"windows-1254", "CP1254"},
      {"windows-1255", "CP1255"},
      {"windows-1256", "CP1256"},
      {"windows-1257", "CP1257"},
      {"windows-1258", "CP1258"},
      {"x-mac-cyrillic", "MACUKRAINIAN"},
      {"GBK", "GB18030"},
      {"gb18030", "GB18030"},
      {"Big5", "BIG5-HKSCS"},
      {"EUC-JP", "EUC-JP"},
      {"ISO-2022-JP", "ISO-2022-JP"},
      {"Shift_JIS", "CP932"},
      {"EUC-KR", "CP949"},
  };
  const auto it = names.find(encoding);
  // Null tells decode_text that there is no converter name, and it then reads the bytes as UTF-8.
  return it == names.end() ? nullptr : it->second;
}

// Joins a high surrogate with the low one after it and gives U+FFFD for a surrogate standing
// alone. The little-endian bytes 3D D8 00 DE are the units D83D and DE00: 0x10000 + (0x3D << 10) +
// 0x200 is U+1F600.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  std::size_t i = 0;
  // Reads the bytes at `at` and `at + 1` unchecked, so both loop and pair test first make sure
  // that two bytes are left.
  const auto unit_at = [&](std::size_t at) -> char32_t {
    const auto hi = static_cast<unsigned char>(bytes[big_endian ? at : at + 1]);
    const auto lo = static_cast<unsigned char>(bytes[big_endian ? at + 1 : at]);
    return static_cast<char32_t>((hi << 8) | lo);
  };
  while (i + 1 < bytes.size()) {
    const char32_t unit = unit_at(i);
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        const char32_t next = unit_at(i);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
          continue;
        }
      }
      // Only the high surrogate has been used up. The unit after it is decoded by itself in the
      // next round, so D800 0041 gives U+FFFD and then "A".
      append_utf8(out, kReplacement);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  // An odd length leaves half a unit at the end.
  if (i < bytes.size()) {
    append_utf8(out, kReplacement);
  }
  return out;
}

std::string decode_windows_1252(std::string_view bytes) {
  // 0x80..0x9F; the five bytes the code page leaves open map to the C1 controls.
  static constexpr char32_t high[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Outside 0x80..0x9F the byte value is the code point: 0xE9 gives U+00E9, while 0x80 goes
    // through the table to U+20AC. The cast to unsigned matters, as a plain char may be negative.
    append_utf8(out, b >= 0x80 && b <= 0x9F ? high[b - 0x80] : static_cast<char32_t>(b));
  }
  return out;
}

std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // High bytes move into the private use range U+F780..U+F7FF, one code point for each, so the
    // byte can be told from the text: 0xFF gives 0xF780 + 0x7F, which is U+F7FF.
    append_utf8(out, b < 0x80 ? static_cast<char32_t>(b) : 0xF780 + (b - 0x80));
  }
  return out;
}

// Through the system converter; each byte it refuses becomes one U+FFFD.
std::string decode_with_iconv(std::string_view bytes, const char* from) {
  const iconv_t converter = ::iconv_open("UTF-8", from);
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    // A system without this converter still gives text, with the bytes read as UTF-8.
    return decode_utf8_lossy(bytes);
  }
  std::string out;
  char buffer[4096];
  // The iconv signature asks for a non-const pointer, though the input bytes are not changed.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  bool flushed = false;
  while (!flushed) {
    char* out_ptr = buffer;
    std::size_t out_left = sizeof buffer;
    // With the input used up, one more call writes what the shift state still holds.
    const bool flushing = in_left == 0;
    const std::size_t done = flushing ? ::iconv(converter, nullptr, nullptr, &out_ptr, &out_left)
                                      : ::iconv(converter, &in, &in_left, &out_ptr, &out_left);
    // Saved at once, because appending to the string may change errno.
    const int error = errno;
    // A call that stops with an error may have converted something before it, so its output is
    // kept before the error is looked at.
    out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
    if (done != static_cast<std::size_t>(-1)) {
      // Success with input left to convert means that all of it was taken; the loop then runs once
      // more to flush, and ends only after the flush succeeds.
      flushed = flushing;
    } else if (error == E2BIG) {
      // The buffer was full. iconv has moved `in` and `in_left` past what it converted, so the
      // next round goes on from there with an empty buffer.
      continue;
    } else if (error == EINVAL) {
      // A sequence cut off at the end of the body.
      append_utf8(out, kReplacement);
      // Gives up the incomplete bytes, which makes the next round the flush.
      in_left = 0;
    } else {
      append_utf8(out, kReplacement);
      // iconv leaves `in` at the refused byte, so without this step the same byte would be refused
      // for ever.
      ++in;
      --in_left;
    }
  }
  ::iconv_close(converter);
  return out;
}

// Lowers only A to Z, independent of the locale, and leaves bytes of other characters as they are.
// Text made of white space alone becomes empty.
std::string ascii_lower_trimmed(std::string_view text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

} // namespace

// Skips the media type up to the first ";" and then walks the parameters, of which the first one
// named charset wins, in any letter case. For text/html; Charset="utf-8" the result is utf-8. A
// charset with nothing after its "=" gives an empty string, not an empty optional.
std::optional<std::string> content_type_charset(std::string_view content_type) {
  const std::string_view& ct = content_type;
  std::size_t i = ct.find(';');
  while (i != std::string_view::npos) {
    ++i;
    const std::size_t name_start = i;
    while (i < ct.size() && ct[i] != '=' && ct[i] != ';') {
      ++i;
    }
    const std::string name = ascii_lower_trimmed(ct.substr(name_start, i - name_start));
    if (i >= ct.size()) {
      break;
    }
    if (ct[i] == ';') {
      // A parameter without "=" is dropped. `i` stands on its ";", which the next round steps
      // over.
      continue;
    }
    ++i;
    while (i < ct.size() && (ct[i] == ' ' || ct[i] == '\t')) {
      ++i;
    }
    std::string value;
    if (i < ct.size() && ct[i] == '"') {
      for (++i; i < ct.size() && ct[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (ct[i] == '\\' && i + 1 < ct.size()) {
          ++i;
        }
        value += ct[i];
      }
      // The search starts at the closing quote, so a ";" inside the quotes does not split the
      // value, and text between the quote and the next ";" is ignored. Without a closing quote the
      // value runs to the end and the walk stops.
      i = ct.find(';', i);
    } else {
      const std::size_t end = ct.find(';', i);
      // Trailing spaces stay in an unquoted value; encoding_for_label trims them later.
      value = std::string(ct.substr(i, end == std::string_view::npos ? end : end - i));
      i = end;
    }
    if (name == "charset") {
      return value;
    }
  }
  return std::nullopt;
}

// Surrounding white space and letter case do not matter: " Latin1 " finds windows-1252.
std::optional<std::string> encoding_for_label(std::string_view label) {
  const auto& table = label_table();
  const auto it = table.find(ascii_lower_trimmed(label));
  if (it == table.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::string decode_text(std::string_view bytes, std::optional<std::string_view> label) {
  std::string encoding = "UTF-8";
  if (label) {
    // An unknown label counts the same as no label.
    encoding = encoding_for_label(*label).value_or("UTF-8");
  }
  // A byte-order mark overrides the label and is not part of the text.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    bytes.remove_prefix(3);
    encoding = "UTF-8";
  } else if (bytes.substr(0, 2) == "\xFF\xFE") {
    bytes.remove_prefix(2);
    encoding = "UTF-16LE";
  } else if (bytes.substr(0, 2) == "\xFE\xFF") {
    bytes.remove_prefix(2);
    encoding = "UTF-16BE";
  }
  if (encoding == "UTF-8") {
    return decode_utf8_lossy(bytes);
  }
  if (encoding == "UTF-16LE" || encoding == "UTF-16BE") {
    return decode_utf16(bytes, encoding == "UTF-16BE");
  }
  if (encoding == "windows-1252") {
    return decode_windows_1252(bytes);
  }
  if (encoding == "x-user-defined") {
    return decode_user_defined(bytes);
  }
  if (encoding == "replacement") {
    std::string out;
    // Labels such as iso-2022-kr end here and their content is not decoded: input of any length
    // gives a single U+FFFD, and empty input gives empty text.
    if (!bytes.empty()) {
      append_utf8(out, kReplacement);
    }
    return out;
  }
  const char* name = iconv_name(encoding);
  // An encoding added to label_table also needs a decoder above or an entry in iconv_name, or its
  // bytes are read as UTF-8.
  return name == nullptr ? decode_utf8_lossy(bytes) : decode_with_iconv(bytes, name);
}

std::string decode_body_text(std::string_view bytes,
                             const std::optional<std::string>& content_type) {
  std::optional<std::string> charset;
  if (content_type) {
    charset = content_type_charset(*content_type);
  }
  // The view points into `charset`, which outlives the call.
  return charset ? decode_text(bytes, std::string_view(*charset)) : decode_text(bytes, {});
}

} // namespace quenbrix::text
