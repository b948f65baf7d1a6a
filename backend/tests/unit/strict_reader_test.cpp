/*
 * Checks the exact error texts of the strict JSON reader and the number format of the JSON writer.
 * read_text parses text and reports where it failed, while read_value converts JSON that is
 * already parsed and so has no position to give. AppSettings serves as the target type, which
 * covers known, unknown and repeated members.
 */
#include <gtest/gtest.h>

#include "json/json_writer.h"
#include "json/strict_reader.h"
#include "settings/app_settings.h"

namespace quenbrix {
namespace {

struct ReadCase {
  std::string text;
  std::string expected;
};

// Turns the result into plain text, so a success shows up as "<ok>" in a failed comparison.
std::string settings_failure(const std::string& text) {
  Result<AppSettings> read = json::read_text<AppSettings>(text);
  return read ? "<ok>" : read.error();
}

// Lines count from 1, and a line feed resets the column. A wrong scalar is reported at its last
// character: in {"auto_memory": 1} the digit is column 17. A wrong array or object is reported
// just before its opening bracket, at column 8 for {"url": [1]}. A byte order mark is not skipped,
// and the syntax of unknown members such as "x" is checked too.
TEST(StrictReader, SettingsFailureTextsCarryThePosition) {
  const std::vector<ReadCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {" \n\n ", "EOF while parsing a value at line 3 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n}", "trailing characters at line 2 column 1"},
      {"{\"auto_memory\": 1}", "invalid type: integer `1`, expected a boolean at line 1 column 17"},
      {"{\"auto_memory\":null}", "invalid type: null, expected a boolean at line 1 column 19"},
      {"{\"url\": 12.5}", "invalid type: floating point `12.5`, expected a string at line 1 column 12"},
      {"{\"url\": true}", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {"{\"url\": [1]}", "invalid type: sequence, expected a string at line 1 column 8"},
      {"{\"url\": {}}", "invalid type: map, expected a string at line 1 column 8"},
      {"{\"save_history\": \"yes\"}",
       "invalid type: string \"yes\", expected a boolean at line 1 column 22"},
      {"\"x\"", "invalid type: string \"x\", expected struct AppSettings at line 1 column 3"},
      {"42", "invalid type: integer `42`, expected struct AppSettings at line 1 column 2"},
      {"null", "invalid type: null, expected struct AppSettings at line 1 column 4"},
      {"{\"url\": \"a\", \"url\": \"b\"}", "duplicate field `url` at line 1 column 18"},
      {"{\"url\": \"a\",}", "trailing comma at line 1 column 13"},
      {"{\"url\" \"a\"}", "expected `:` at line 1 column 8"},
      {"{\"url\": \"a\"", "EOF while parsing an object at line 1 column 11"},
      {"{\"url\": \"a", "EOF while parsing a string at line 1 column 10"},
      {"{url: 1}", "key must be a string at line 1 column 2"},
      {"{\"url\": tru}", "expected ident at line 1 column 12"},
      {"{\"x\": 01}", "invalid number at line 1 column 8"},
      {"{\"x\": -}", "invalid number at line 1 column 8"},
      {"{\"x\": 1.}", "invalid number at line 1 column 9"},
      {"{\"x\": 1e999}", "number out of range at line 1 column 11"},
      {"{\"x\": \"\\q\"}", "invalid escape at line 1 column 9"},
      {"{\"x\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"x\": [1, 2}", "expected `,` or `]` at line 1 column 12"},
      {"{\"x\": 1 \"y\": 2}", "expected `,` or `}` at line 1 column 9"},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(settings_failure(c.text), c.expected) << "text: " << c.text;
  }
}

// Only known fields may not repeat: "later" comes twice, with different types, and is passed over
// along with its nested values, whereas a second "url" is an error.
TEST(StrictReader, UnknownAndRepeatedUnknownMembersAreSkipped) {
  Result<AppSettings> read =
      json::read_text<AppSettings>("{\"later\": [1, {\"a\": null}], \"later\": 2, \"url\": \"u\"}");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->url, "u");
}

// The wording matches that of read_text without the "at line" ending, also for values nested in an
// array or a struct.
TEST(StrictReader, ArgumentValuesFailWithoutPosition) {
  EXPECT_EQ(json::read_value<bool>(json::Json(1)).error(),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(json::read_value<std::string>(json::Json(-3)).error(),
            "invalid type: integer `-3`, expected a string");
  EXPECT_EQ(json::read_value<std::vector<std::string>>(json::Json::parse("[\"a\", 2]")).error(),
            "invalid type: integer `2`, expected a string");
  EXPECT_EQ(json::read_value<AppSettings>(json::Json::parse("{\"url\": null}")).error(),
            "invalid type: null, expected a string");
}

// Whole numbers keep ".0", so they still read as floating point. The notation changes at both
// ends: 0.00001 is written out and 0.000001 becomes 1e-6, while 1e15 is written out and 1e16 keeps
// its exponent.
TEST(JsonWriter, FloatsUseTheShortestRoundTripText) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.00435, "0.00435"}, {1.0, "1.0"},       {1e-7, "1e-7"},   {1.5e20, "1.5e20"},
      {0.0, "0.0"},         {-2.5, "-2.5"},     {1e16, "1e16"},   {123456.0, "123456.0"},
      {0.0001, "0.0001"},   {0.00001, "0.00001"}, {0.000001, "1e-6"},  {1e15, "1000000000000000.0"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(json::write_compact(json::Json(value)), text);
  }
}

} // namespace
} // namespace quenbrix
