/*
 * Covers how a model's reply is turned into what the program uses: visible text without markup, a
 * tool call written as text, and the plain text of a chat message. The call parser is tested in
 * its two spellings, tagged key and value pairs or a JSON object after the opening tag. For JSON
 * the tests also fix where nesting gets too deep for the arguments to be taken although the name
 * still is.
 */
#include <gtest/gtest.h>

#include "glm/visible_text.h"
#include "support/nested_json.h"
#include "support/test_app.h"

namespace quenbrix::glm {
namespace {

using nlohmann::json;

// The page strips a reply it shows by the same cases (ui/src/lib/reply/markup.test.js).
TEST(VisibleText, MarkupIsRemovedAsTheSharedCasesSay) {
  const json table = json::parse(testing::read_file(std::filesystem::path(QUENBRIX_TEST_DATA_DIR) /
                                                    "text" / "visible_text_cases.json"));
  // Without this check an empty case list would let the loop run zero times and the test pass.
  ASSERT_FALSE(table.at("cases").empty());
  for (const json& c : table.at("cases")) {
    const std::string reply = c.at("reply").get<std::string>();
    EXPECT_EQ(visible_text(reply), c.at("visible").get<std::string>()) << reply;
  }
}

TEST(VisibleText, ManySmallBlocksAreRemovedInOnePass) {
  // A remover that goes back to the start for each block does quadratic work on this input. That
  // shows up as a slow run, not as a wrong result.
  std::string reply;
  for (int i = 0; i < 50000; ++i) {
    reply += "<think>r</think>w";
  }
  EXPECT_EQ(visible_text(reply), std::string(50000, 'w'));
}

TEST(ParseTextToolCall, TagForm) {
  // Keys and values lose the whitespace around them but keep it inside, so "  latest news \n"
  // becomes "latest news".
  const auto call = parse_text_tool_call("<think>r</think><tool_call>web_search\n"
                                         "<arg_key> query </arg_key>\n"
                                         "<arg_value>  latest news \n</arg_value>\n</tool_call>");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "web_search");
  EXPECT_EQ(call->arguments, json({{"query", "latest news"}}));
}

TEST(ParseTextToolCall, TagFormDetails) {
  // The name is the first word of the first line, tags included.
  auto call = parse_text_tool_call("<tool_call>calculate<arg_key>expression</arg_key>"
                                   "<arg_value>1+1</arg_value>");
  ASSERT_TRUE(call);
  // No whitespace follows the name, so its first word runs to the end of the text. The pair scan
  // covers the same text again, so the expression turns up in both the name and the arguments.
  EXPECT_EQ(call->name, "calculate<arg_key>expression</arg_key><arg_value>1+1</arg_value>");
  EXPECT_EQ(call->arguments, json({{"expression", "1+1"}}));

  // Values stay texts; a later pair of the same key wins; an empty key is dropped; a value
  // without its closing tag runs to the end.
  call = parse_text_tool_call("<tool_call>\n  fetch_page now\n"
                              "<arg_key>n</arg_key><arg_value>1</arg_value>"
                              "<arg_key>n</arg_key><arg_value>2</arg_value>"
                              "<arg_key> </arg_key><arg_value>x</arg_value>"
                              "<arg_key>url</arg_key><arg_value> http://a </tool_call>");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "fetch_page");
  // The url value has no </arg_value>, and </tool_call> does not end a value, so that tag stays in
  // it and trimming removes just the leading space.
  EXPECT_EQ(call->arguments, json({{"n", "2"}, {"url", "http://a </tool_call>"}}));

  // A key without a value tag ends the scan; pairs of a second call join the first.
  call = parse_text_tool_call("<tool_call>a\n<arg_key>k</arg_key><arg_value>v</arg_value>"
                              "</tool_call><tool_call>b\n<arg_key>k2</arg_key>"
                              "<arg_value>v2</arg_value><arg_key>lost</arg_key>");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "a");
  EXPECT_EQ(call->arguments, json({{"k", "v"}, {"k2", "v2"}}));

  // No pair at all still gives the call.
  call = parse_text_tool_call("<tool_call>list_workspace_files\n<arg_key>");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "list_workspace_files");
  EXPECT_EQ(call->arguments, json::object());
}

TEST(ParseTextToolCall, JsonForm) {
  // A name of nullopt means that no call is expected, and the arguments of such a row are not
  // compared.
  struct Case {
    std::string text;
    std::optional<std::string> name;
    json arguments;
  };
  // The closing tag may be missing and text after the object is ignored. Without a usable string
  // name, a "query" key, even a null one, makes the call a web_search with the whole object as its
  // arguments: {"name":5,"query":"q"} keeps its 5. Arguments given as a string instead of an
  // object become an empty object.
  const std::vector<Case> cases = {
      {R"(<tool_call>{"name":"calculate","arguments":{"expression":"2*3"}}</tool_call>)",
       "calculate",
       {{"expression", "2*3"}}},
      {R"(<tool_call>{"name":"fetch_page","parameters":{"url":"u"}})",
       "fetch_page",
       {{"url", "u"}}},
      {R"(<tool_call>{"name":"calculate","arguments":"{\"expression\":\"1\"}"})", "calculate",
       json::object()},
      {R"(<tool_call> {"query":"weather"} trailing)", "web_search", {{"query", "weather"}}},
      {R"(<tool_call>{"query":null,"n":1})", "web_search", {{"query", nullptr}, {"n", 1}}},
      {R"(<tool_call>{"other":1})", std::nullopt, nullptr},
      {R"(<tool_call>{"name":"x",)", std::nullopt, nullptr},
      {R"(<tool_call>} before {)", std::nullopt, nullptr},
      {"<tool_call>just_a_word", std::nullopt, nullptr},
      {"<tool_call>", std::nullopt, nullptr},
      {"no call at all {\"query\":1}", std::nullopt, nullptr},
      {"<tool_call>{\"name\":\"a\xff\"}", std::nullopt, nullptr},
      {R"(<tool_call>{"name":5,"query":"q"})", "web_search", {{"name", 5}, {"query", "q"}}},
  };
  for (const Case& c : cases) {
    const auto call = parse_text_tool_call(c.text);
    ASSERT_EQ(call.has_value(), c.name.has_value()) << c.text;
    if (call) {
      EXPECT_EQ(call->name, *c.name) << c.text;
      EXPECT_EQ(call->arguments, c.arguments) << c.text;
    }
  }
}

TEST(ParseTextToolCall, JsonFormNestedTooDeepIsACallWhoseArgumentsCannotBeTaken) {
  const std::string deep = testing::nested_arrays(100000);
  // Excess depth leaves the name usable but the arguments unset, wherever in the object the
  // nesting sits. The last row drops one opening bracket, so its text is malformed, not merely
  // deep, and gives no call.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(<tool_call>{"name":"calculate","arguments":{"x":)" + deep + "}}", "calculate"},
      {R"(<tool_call>{"name":"calculate","other":)" + deep + "}", "calculate"},
      {R"(<tool_call>{"query":)" + deep + "}", "web_search"},
      {R"(<tool_call>{"other":)" + deep + "}", std::nullopt},
      {R"(<tool_call>{"name":"calculate","arguments":)" + deep.substr(1) + "}", std::nullopt},
  };
  for (const auto& [text, name] : cases) {
    const auto call = parse_text_tool_call(text);
    // Printing the start alone keeps a failure readable, as these texts run to over 100000
    // characters.
    ASSERT_EQ(call.has_value(), name.has_value()) << text.substr(0, 60);
    if (call) {
      EXPECT_EQ(call->name, *name);
      EXPECT_FALSE(call->arguments.has_value()) << text.substr(0, 60);
    }
  }
  // Two levels for the call and its arguments, 126 inside them: as deep as is taken.
  const std::string deepest = R"({"x":)" + testing::nested_arrays(126) + "}";
  // 1 + 1 + 126 makes 128 levels, and here the arguments must arrive complete.
  const auto call =
      parse_text_tool_call(R"(<tool_call>{"name":"calculate","arguments":)" + deepest + "}");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->arguments, json::parse(deepest));
}

TEST(MessageText, TextAndPartsAreJoined) {
  EXPECT_EQ(message_text(json({{"role", "user"}, {"content", "hi"}})), "hi");
  // A string in "text" counts whatever the part's type says, so the "other" part is included. The
  // number 3, the bare string and the null are skipped, and the two remaining texts are joined by
  // one space.
  EXPECT_EQ(message_text(json::parse(R"({"role":"user","content":[
      {"type":"text","text":"first"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}},
      {"type":"other","text":"second"},
      {"text":3}, "loose", null]})")),
            "first second");
  EXPECT_EQ(message_text(json({{"role", "assistant"}, {"content", nullptr}})), "");
  EXPECT_EQ(message_text(json({{"role", "assistant"}})), "");
  EXPECT_EQ(message_text(json("not a message")), "");
  // text_parts keeps an empty text as an entry of its own.
  EXPECT_EQ(text_parts(json::parse(R"([{"text":""},{"text":"a"}])")),
            (std::vector<std::string>{"", "a"}));
}

} // namespace
} // namespace quenbrix::glm
