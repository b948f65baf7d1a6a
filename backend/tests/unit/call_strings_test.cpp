/*
 * Checks how strings that travel beside a call message are put into its arguments. Each row parses
 * a JSON message, passes it with a list of strings to place_call_strings, and compares the changed
 * "args" or expects a refusal. The message's "strings" entry is a list of paths, and the first
 * string belongs to the first path, the second to the second.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/call_strings.h"

namespace quenbrix {
namespace {

// The message and the expected arguments are kept as JSON text, so a row reads as it would be
// sent; a null args pointer marks a row that must be refused.
struct PlaceCase {
  const char* name;
  const char* message;
  std::vector<std::string> strings;
  // The arguments after placing; nullptr when placing fails.
  const char* args;
};

TEST(PlaceCallStrings, PutsEachStringAtItsPlaceOrRefusesTheCall) {
  // A path mixes object keys and list indexes: ["a",2,"b"] goes to key a, then element 2, then key
  // b, and an empty path means the arguments as a whole. The target must already exist and hold
  // null or the very same string; a 7 there is refused. Key and index types are strict, so "0"
  // does not reach into a list and 0 does not name the key "0".
  const std::vector<PlaceCase> cases = {
      {"nested places, in order",
       R"({"args":{"a":[1,null,{"b":null}],"c":null},"strings":[["a",1],["a",2,"b"],["c"]]})",
       {"one", "two", "three"},
       R"({"a":[1,"one",{"b":"two"}],"c":"three"})"},
      {"the arguments themselves", R"({"args":null,"strings":[[]]})", {"whole"}, R"("whole")"},
      {"a place that holds the string already",
       R"({"args":{"a":"same"},"strings":[["a"]]})",
       {"same"},
       R"({"a":"same"})"},
      {"no places, no strings", R"({"args":{"a":null}})", {}, R"({"a":null})"},
      {"strings the call does not name", R"({"args":{"a":null}})", {"stray"}, nullptr},
      {"fewer strings than places",
       R"({"args":{"a":null,"b":null},"strings":[["a"],["b"]]})",
       {"one"},
       nullptr},
      {"more strings than places",
       R"({"args":{"a":null},"strings":[["a"]]})",
       {"one", "two"},
       nullptr},
      {"places not a list", R"({"args":{"a":null},"strings":{"a":1}})", {"one"}, nullptr},
      {"a key the arguments lack", R"({"args":{"a":null},"strings":[["b"]]})", {"one"}, nullptr},
      {"an index past the end", R"({"args":[null],"strings":[[1]]})", {"one"}, nullptr},
      {"a key into a list", R"({"args":[null],"strings":[["0"]]})", {"one"}, nullptr},
      {"an index into an object", R"({"args":{"0":null},"strings":[[0]]})", {"one"}, nullptr},
      {"a negative index", R"({"args":[null],"strings":[[-1]]})", {"one"}, nullptr},
      {"a place that is no list", R"({"args":{"a":null},"strings":["a"]})", {"one"}, nullptr},
      {"a place holding something else", R"({"args":{"a":7},"strings":[["a"]]})", {"one"}, nullptr},
      {"no arguments", R"({"strings":[[]]})", {"one"}, nullptr},
      {"a string that is not UTF-8",
       R"({"args":{"a":null},"strings":[["a"]]})",
       {"bad \xC3("},
       nullptr},
  };
  for (const PlaceCase& test : cases) {
    SCOPED_TRACE(test.name);
    // Parsed anew for each row because placing writes into the message itself.
    json::Json message = json::Json::parse(test.message);
    const Status placed = place_call_strings(message, test.strings);
    if (test.args == nullptr) {
      EXPECT_FALSE(placed);
    } else {
      ASSERT_TRUE(placed) << placed.error();
      // Comparing parsed values keeps key order and spacing out of the check.
      EXPECT_EQ(message["args"], json::Json::parse(test.args));
    }
  }
}

} // namespace
} // namespace quenbrix
