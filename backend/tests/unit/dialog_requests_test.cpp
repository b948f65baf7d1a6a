/*
 * Reads the JSON arguments of the message, open and save dialogs into typed requests, and checks
 * both the values and the refusal texts. Each case is parsed, handed to one of the three readers,
 * and judged by the Result that comes back, whose value is touched only after it is known to have
 * succeeded.
 */
#include <gtest/gtest.h>

#include "shell/dialog_requests.h"

namespace quenbrix {
namespace {

json::Json parse(const char* text) {
  return json::Json::parse(text);
}

TEST(MessageRequest, ButtonSetsGiveTheirLabelsAcceptingFirst) {
  // Missing and null buttons both mean a single Ok. Labels keep the order of the request,
  // accepting first, and the custom sets follow that too: in ["Save","Back"] Save is the accepting
  // one.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases{
      {R"({"message":"m"})", {"Ok"}},
      {R"({"message":"m","buttons":null})", {"Ok"}},
      {R"({"message":"m","buttons":"YesNo"})", {"Yes", "No"}},
      {R"({"message":"m","buttons":"OkCancel"})", {"Ok", "Cancel"}},
      {R"({"message":"m","buttons":"YesNoCancel"})", {"Yes", "No", "Cancel"}},
      {R"({"message":"m","buttons":{"OkCustom":"Fine"}})", {"Fine"}},
      {R"({"message":"m","buttons":{"OkCancelCustom":["Save","Back"]}})", {"Save", "Back"}},
      {R"({"message":"m","buttons":{"YesNoCancelCustom":["A","B","C"]}})", {"A", "B", "C"}},
  };
  for (const auto& [args, labels] : cases) {
    Result<MessageDialog> dialog = read_message_request(parse(args));
    ASSERT_TRUE(dialog) << args << ": " << dialog.error();
    EXPECT_EQ(dialog->buttons, labels) << args;
  }
}

TEST(MessageRequest, ReadsTitleMessageAndKind) {
  Result<MessageDialog> dialog = read_message_request(
      parse(R"({"message":"Delete it?","title":"Remove","kind":"warning","buttons":"YesNo"})"));
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->title, "Remove");
  EXPECT_EQ(dialog->message, "Delete it?");
  EXPECT_EQ(dialog->kind, DialogKind::warning);
}

TEST(MessageRequest, BadArgumentsGiveTheirTexts) {
  // The text names the argument at fault first and the command second, so the doubled `message` in
  // the first two is an argument and a command that share a name. A label list of the wrong length
  // is refused rather than padded: one label where OkCancelCustom needs two.
  const std::vector<std::pair<const char*, const char*>> cases{
      {R"({})", "invalid args `message` for command `message`: command message missing required "
                "key message"},
      {R"({"message":3})",
       "invalid args `message` for command `message`: invalid type: integer `3`, expected a "
       "string"},
      {R"({"message":"m","kind":"fatal"})",
       "invalid args `kind` for command `message`: unknown variant `fatal`, expected one of "
       "`info`, `warning`, `error`"},
      {R"({"message":"m","buttons":"Maybe"})",
       "invalid args `buttons` for command `message`: unknown button set `Maybe`"},
      {R"({"message":"m","buttons":{"OkCancelCustom":["only one"]}})",
       "invalid args `buttons` for command `message`: invalid length 1, expected 2 labels"},
  };
  for (const auto& [args, text] : cases) {
    Result<MessageDialog> dialog = read_message_request(parse(args));
    ASSERT_FALSE(dialog) << args;
    EXPECT_EQ(dialog.error(), text);
  }
}

TEST(OpenRequest, FolderPickerOptionsAreRead) {
  // Open and save take their fields from a nested options object, unlike a message request, whose
  // fields sit at the top level.
  Result<OpenDialogOptions> options = read_open_request(
      parse(R"({"options":{"directory":true,"multiple":false,"title":"Choose a folder"}})"));
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->directory);
  EXPECT_FALSE(options->multiple);
  EXPECT_EQ(options->title, "Choose a folder");
  // A string is not coerced to a boolean, while leaving options out altogether is accepted.
  EXPECT_FALSE(read_open_request(parse(R"({"options":{"directory":"yes"}})")));
  EXPECT_TRUE(read_open_request(parse(R"({})")));
}

TEST(SaveRequest, DefaultPathAndFiltersAreRead) {
  Result<SaveDialogOptions> options = read_save_request(parse(
      R"({"options":{"defaultPath":"image-1.png","filters":[{"name":"Image","extensions":["png"]}]}})"));
  ASSERT_TRUE(options);
  EXPECT_EQ(options->default_path, "image-1.png");
  // Stops the test before filters[0] is read from an empty list.
  ASSERT_EQ(options->filters.size(), 1u);
  EXPECT_EQ(options->filters[0].name, "Image");
  EXPECT_EQ(options->filters[0].extensions, std::vector<std::string>{"png"});
}

} // namespace
} // namespace quenbrix
