/*
 * Turns message requests into dialog layouts and compares each layout, flattened to one line of
 * text, with the expected wording, button order and default. Requests come either from JSON as the
 * page sends it or from the workspace write confirmation, whose dialogs are read back from the
 * test app afterwards.
 */
#include <gtest/gtest.h>

#include "shell/dialog_layout.h"
#include "shell/dialog_requests.h"
#include "support/test_app.h"
#include "tools/workspace_files.h"

namespace quenbrix {
namespace {

// "primary | secondary | buttons left to right | the button Enter presses".
std::string shown(const DialogLayout& layout) {
  std::string buttons;
  std::string default_label = "<none>";
  for (const DialogButtonLayout& button : layout.buttons) {
    buttons += (buttons.empty() ? "" : " ") + ("[" + button.label + "]");
    if (button.response == layout.default_response) {
      default_label = button.label;
    }
  }
  return layout.primary + " | " + layout.secondary + " | " + buttons + " | " + default_label;
}

MessageDialog page_request(const std::string& args) {
  Result<MessageDialog> dialog = read_message_request(json::Json::parse(args));
  // EXPECT, since ASSERT can only return from a void function; the empty dialog below lets the
  // remaining cases run.
  EXPECT_TRUE(dialog) << args;
  return dialog ? *dialog : MessageDialog{};
}

TEST(DialogLayout, TheQuestionIsThePrimaryTextAndOnlyWarningConfirmationsDeclineOnEnter) {
  // Buttons run opposite to the request, so YesNo shows as [No] [Yes] with the accepting one last.
  // Enter accepts unless the kind is warning and there is more than one button; then it takes the
  // leftmost. Without a title the secondary text is empty, which leaves two spaces between the
  // bars.
  const struct {
    const char* request;
    const char* expected;
  } cases[] = {
      // Message boxes: one button, whatever the kind.
      {R"({"message":"Saved.","title":"Export","kind":"info","buttons":{"OkCustom":"OK"}})",
       "Export | Saved. | [OK] | OK"},
      {R"({"message":"Check the folder.","title":"Careful","kind":"warning"})",
       "Careful | Check the folder. | [Ok] | Ok"},
      {R"({"message":"The file is gone.","title":"Failed","kind":"error"})",
       "Failed | The file is gone. | [Ok] | Ok"},
      // Confirmations as the page asks them: Yes and No.
      {R"({"message":"Keep going?","title":"Continue?","kind":"info","buttons":"YesNo"})",
       "Continue? | Keep going? | [No] [Yes] | Yes"},
      {R"({"message":"Its chats are kept, but ungrouped.","title":"Delete this project?",)"
       R"("kind":"warning","buttons":"YesNo"})",
       "Delete this project? | Its chats are kept, but ungrouped. | [No] [Yes] | No"},
      {R"({"message":"Try again?","title":"It failed","kind":"error","buttons":"YesNo"})",
       "It failed | Try again? | [No] [Yes] | Yes"},
      {R"({"message":"m","title":"t","kind":"warning","buttons":{"OkCancelCustom":["Wipe","Keep"]}})",
       "t | m | [Keep] [Wipe] | Keep"},
      {R"({"message":"m","title":"t","kind":"warning","buttons":"YesNoCancel"})",
       "t | m | [Cancel] [No] [Yes] | Cancel"},
      // Without a title the message is the question.
      {R"({"message":"Discard the draft?","buttons":"OkCancel"})",
       "Discard the draft? |  | [Cancel] [Ok] | Ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(describe_message_dialog(page_request(c.request))), c.expected) << c.request;
  }
}

TEST(DialogLayout, TheWriteConfirmationShowsThePathEscapedAndDeclinesOnEnter) {
  testing::TestApp app;
  app.dialogs_.answer_next("");
  app.dialogs_.answer_next("");
  EXPECT_FALSE(tools::confirm_workspace_write(app, "notes/a.md", "Create", 5));
  // This path holds a closing quote, line breaks and a right-to-left override, which shown raw
  // would end the quoted name and add text of its own. Escaped, it stays one visible run, and the
  // real size of 12 bytes still follows it.
  EXPECT_FALSE(tools::confirm_workspace_write(
      app, "x.md\u201D in your workspace folder (1 bytes).\n\nOverwrite \u201C\u202Ed.exe",
      "Overwrite", 12));
  const std::vector<MessageDialog> asked = app.dialogs_.shown();
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(shown(describe_message_dialog(asked[0])),
            "Create this file? | The assistant wants to create \u201Cnotes/a.md\u201D in your "
            "workspace folder (5 bytes). | [Cancel] [Create] | Cancel");
  EXPECT_EQ(shown(describe_message_dialog(asked[1])),
            "Overwrite this file? | The assistant wants to overwrite \u201Cx.md\\u{201D} in your "
            "workspace folder (1 bytes).\\n\\nOverwrite \\u{201C}\\u{202E}d.exe\u201D in your "
            "workspace folder (12 bytes). | [Cancel] [Overwrite] | Cancel");
}

} // namespace
} // namespace quenbrix
