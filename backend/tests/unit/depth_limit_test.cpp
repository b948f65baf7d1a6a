/*
 * Checks the 128-level nesting limit on JSON text from three sides: the scan that answers whether
 * text nests too deep, the full parse that refuses such text, and the outline parse that keeps its
 * shallow part. Inputs sit at the limit and one level past it, so a count that is off by one
 * shows. The outline case starts from text the scan flags and ends by running the scan over the
 * outline's own output.
 */
#include <gtest/gtest.h>

#include "support/nested_json.h"
#include "json/depth_limit.h"
#include "json/json_writer.h"
#include "json/strict_reader.h"

namespace quenbrix::json {
namespace {

using testing::nested_arrays;
using testing::nested_objects;

TEST(NestsTooDeep, CountsBracketsOutsideStringsOnly) {
  const std::string deep_string = "\"" + std::string(500, '[') + "\"";
  // Depth is the number of brackets open at once, not the number in the text: an object around 127
  // arrays reaches 128 and passes, and two runs of 128 side by side stay at 128. With 50 stray
  // closers in front, a counter allowed to go negative would peak at 79 instead of 129.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"42", false},
      {nested_arrays(128), false},
      {nested_arrays(129), true},
      {nested_objects(128), false},
      {nested_objects(129), true},
      {"{\"a\":" + nested_arrays(127) + "}", false},
      {"{\"a\":" + nested_arrays(128) + "}", true},
      {nested_arrays(128) + nested_arrays(128), false},
      {"[" + deep_string + "]", false},
      // An escaped quote does not end the string; an escaped backslash before it does.
      {"[\"\\\"" + std::string(500, '[') + "\"]", false},
      {"[\"\\\\\"" + std::string(500, '[') + "\"]", true},
      // Unbalanced closers do not buy depth for what follows.
      {std::string(50, ']') + nested_arrays(129), true},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(nests_too_deep(text), expected) << text.substr(0, 80);
  }
}

TEST(ParseJson, TakesValuesUpToTheLimitAsTheStrictReaderDoes) {
  for (const std::string& text : {nested_arrays(128), nested_objects(128)}) {
    const std::optional<Json> parsed = parse_json(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(write_compact(*parsed), text);
    EXPECT_TRUE(read_text<Json>(text)) << text;
  }
  // The strict reader names the bracket that opens level 129.
  const std::vector<std::pair<std::string, std::size_t>> too_deep = {{nested_arrays(129), 129},
                                                                     {nested_objects(129), 641}};
  // Column 641 is 128 levels of five characters, as in {"a":, plus one for the brace that opens
  // level 129.
  for (const auto& [text, column] : too_deep) {
    EXPECT_FALSE(parse_json(text));
    const Result<Json> read = read_text<Json>(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "recursion limit exceeded at line 1 column " + std::to_string(column));
  }
}

TEST(ParseJson, RefusesWhatDoesNotParse) {
  for (const char* text : {"", "{", "[1,]", "{} x", "{\"a\":1}}", "\"\xFF\""}) {
    EXPECT_FALSE(parse_json(text)) << text;
  }
  EXPECT_EQ(parse_json(" {\"b\":[1,2.5,null],\"a\":\"\xC3\xA9\"} "),
            Json({{"a", "\xC3\xA9"}, {"b", {1, 2.5, nullptr}}}));
}

TEST(ParseJsonOutline, KeepsTheShallowPartOfAValueTooDeepToTake) {
  const std::string text = R"({"name":"write","deep_list":)" + nested_arrays(100000) +
                           R"(,"deep_object":)" + nested_objects(100000) +
                           R"(,"after":[1,{"x":2}]})";
  ASSERT_TRUE(nests_too_deep(text));
  const std::optional<Json> outline = parse_json_outline(text);
  ASSERT_TRUE(outline);
  EXPECT_EQ((*outline)["name"], "write");
  EXPECT_EQ((*outline)["after"], Json::parse(R"([1,{"x":2}])"));
  // Cut where the levels run out: the innermost kept level is empty, with nothing left
  // behind for the part dropped below it.
  EXPECT_EQ(write_compact((*outline)["deep_list"]), nested_arrays(127));
  // The outer object takes one of the 128 levels, which leaves 127 for each of these two values.
  EXPECT_EQ(write_compact((*outline)["deep_object"]), nested_objects(127));
  EXPECT_FALSE(nests_too_deep(write_compact(*outline)));

  // Dropping the first bracket leaves one closer too many, so skipping deep levels does not excuse
  // malformed text.
  EXPECT_FALSE(parse_json_outline(nested_arrays(100000).substr(1)));
  EXPECT_EQ(parse_json_outline(nested_arrays(3)), Json::parse(nested_arrays(3)));
}

} // namespace
} // namespace quenbrix::json
