// The native message dialogs as GTK builds them, read from their widgets: the question as the
// primary text and the message as the secondary text, the button Enter presses, and a box
// that stays on screen whatever the model puts into it. Needs an X display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "gtk_dialogs.h"
#include "main_thread.h"
#include "shell/dialog_requests.h"
#include "tools/workspace_files.h"

namespace quenbrix::linux_shell {
namespace {

// What a dialog shows, read back from GTK.
struct ShownDialog {
  // The primary and secondary texts come from the dialog's properties, while `secondary_label`
  // below is read from the label widget itself, so the two can be compared.
  std::string primary;
  std::string secondary;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::string focused;         // the label of the focused button
  std::string default_button;  // the label of the default button
  // Kept apart from the focused and default buttons because GTK's Return binding activates the
  // focused widget if that can receive the default action, and the default button otherwise.
  std::string answer_on_enter; // what pressing Enter answered
  int width = 0;
  int height = 0;
  bool message_scrolls = false; // the secondary text is taller than its view
  std::string secondary_label;  // what the secondary text's label holds
  bool ellipsized = false;
};

// Turns the GTK loop until the condition holds or 30 seconds pass. It does not report a timeout,
// so callers must check the result they were waiting for.
void run_loop_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    // FALSE makes the iteration return at once when no event is pending; a blocking one could
    // sleep past the time limit. The short sleep below keeps the wait from using a full processor
    // core.
    gtk_main_iteration_do(FALSE);
    g_usleep(1000);
  }
}

// Finds the dialog by searching the program's top-level windows. If several are visible the last
// in the list wins, so each dialog should be answered before the next is shown.
GtkMessageDialog* shown_message_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_MESSAGE_DIALOG(item->data);
    }
  }
  // Frees the list only; the windows in it belong to GTK.
  g_list_free(windows);
  return found;
}

std::string button_label(GtkWidget* widget) {
  if (widget == nullptr || !GTK_IS_BUTTON(widget)) {
    return "<none>";
  }
  const char* label = gtk_button_get_label(GTK_BUTTON(widget));
  return label != nullptr ? label : "";
}

// The search starts with the widget itself and climbs through its parents, giving null if no
// scrolled window encloses it.
GtkScrolledWindow* scroller_of(GtkWidget* widget) {
  for (GtkWidget* up = widget; up != nullptr; up = gtk_widget_get_parent(up)) {
    if (GTK_IS_SCROLLED_WINDOW(up)) {
      return GTK_SCROLLED_WINDOW(up);
    }
  }
  return nullptr;
}

// Shows the dialog, reads it, then presses Enter in it as the keyboard would.
ShownDialog show(const MessageDialog& dialog) {
  ShownDialog shown;
  std::optional<std::string> answer;
  // The answer arrives later through this callback, while the loop is being run below, so the
  // dialog can be read before it is answered.
  present_message(nullptr, dialog, [&answer](std::string label) { answer = std::move(label); });
  GtkMessageDialog* box = shown_message_dialog();
  if (box == nullptr) {
    // A fatal gtest assertion cannot be used in a function that returns a value, so the failure is
    // recorded and an empty reading is returned.
    ADD_FAILURE() << "no dialog";
    return shown;
  }
  run_loop_until([box] { return gtk_widget_get_mapped(GTK_WIDGET(box)); });
  // Let it settle to its final size.
  for (int i = 0; i < 50; ++i) {
    // These iterations do not block, so they handle layout work already queued and cost little
    // when there is none.
    gtk_main_iteration_do(FALSE);
  }
  gchar* primary = nullptr;
  gchar* secondary = nullptr;
  // GTK hands out newly allocated copies of both strings, which are freed below once copied. The
  // closing nullptr ends the argument list.
  g_object_get(box, "text", &primary, "secondary-text", &secondary, "message-type", &shown.type,
               nullptr);
  shown.primary = primary != nullptr ? primary : "";
  shown.secondary = secondary != nullptr ? secondary : "";
  g_free(primary);
  g_free(secondary);
  gtk_window_get_size(GTK_WINDOW(box), &shown.width, &shown.height);

  // All widgets are read before Enter is pressed, since the answer may close the dialog.
  shown.focused = button_label(gtk_window_get_focus(GTK_WINDOW(box)));
  // Response numbers are taken to be button positions from 0. An empty button list still counts as
  // one button, so two buttons give responses 0 and 1, and none gives only 0.
  const int buttons = dialog.buttons.empty() ? 1 : static_cast<int>(dialog.buttons.size());
  for (int response = 0; response < buttons; ++response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), response);
    if (button != nullptr && gtk_widget_has_default(button)) {
      shown.default_button = button_label(button);
    }
  }
  GList* children =
      gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(box)));
  for (GList* item = children; item != nullptr; item = item->next) {
    // The scrolled window may be a child of the message area or may enclose it, so both places are
    // searched.
    GtkScrolledWindow* scroller = GTK_IS_SCROLLED_WINDOW(item->data)
                                      ? GTK_SCROLLED_WINDOW(item->data)
                                      : scroller_of(GTK_WIDGET(item->data));
    if (scroller != nullptr) {
      GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(scroller);
      // One pixel of slack keeps rounding from counting as scrolling: with a page of 400, a height
      // of 401 does not scroll and 402 does.
      shown.message_scrolls =
          gtk_adjustment_get_upper(vertical) > gtk_adjustment_get_page_size(vertical) + 1;
      GtkWidget* inside = gtk_bin_get_child(GTK_BIN(scroller));
      // A label cannot scroll by itself, so GTK puts a viewport between it and the scrolled
      // window. That layer is stepped through to reach the label.
      if (inside != nullptr && GTK_IS_VIEWPORT(inside)) {
        inside = gtk_bin_get_child(GTK_BIN(inside));
      }
      if (inside != nullptr && GTK_IS_LABEL(inside)) {
        // This is the label's full text even when the screen shows it shortened, which is why
        // ellipsizing is read separately.
        shown.secondary_label = gtk_label_get_text(GTK_LABEL(inside));
        shown.ellipsized = gtk_label_get_ellipsize(GTK_LABEL(inside)) != PANGO_ELLIPSIZE_NONE;
      }
    }
  }
  g_list_free(children);

  // Return in a dialog: what the window's key binding does with it.
  gtk_bindings_activate(G_OBJECT(box), GDK_KEY_Return, static_cast<GdkModifierType>(0));
  // If no answer comes in time, the result is "<no answer>", which matches no expected label and
  // so fails the test.
  run_loop_until([&answer] { return answer.has_value(); });
  shown.answer_on_enter = answer.value_or("<no answer>");
  return shown;
}

MessageDialog page_request(const std::string& args) {
  // The request goes through the program's own parser, so the cases cover the way from the page's
  // JSON to the widgets. A request that does not parse is recorded as a failure and gives a blank
  // dialog.
  Result<MessageDialog> dialog = read_message_request(json::Json::parse(args));
  EXPECT_TRUE(dialog) << args;
  return dialog ? *dialog : MessageDialog{};
}

// The dialog the write tool asks, as it would ask it.
class CapturingDialogs final : public AppHandle, public Dialogs {
public:
  Result<std::filesystem::path> resolve_app_data_dir() const override {
    return fail("unknown path");
  }
  // Asking for confirmation has no need to open anything, so a call here ends the test program.
  Opener& opener() override { std::abort(); }
  // The object is both the application handle and its dialogs, so a question asked through the
  // handle ends up in `show_message` below.
  Dialogs& dialogs() override { return *this; }
  std::string show_message(const MessageDialog& dialog) override {
    // Kept for the test to show with real widgets later; nothing appears on screen at this point.
    asked = dialog;
    return "";
  }
  MessageDialog asked;
};

// Only the question matters here, so the tool's verdict is ignored.
MessageDialog write_confirmation(const std::string& path) {
  CapturingDialogs shell;
  tools::confirm_workspace_write(shell, path, "Create", 27);
  return shell.asked;
}

// Enter declines only when a warning comes with a Yes/No choice. A warning with a single button
// answers "Ok", and an error with Yes/No still answers "Yes".
TEST(DialogWidgets, TheQuestionLeadsAndOnlyWarningConfirmationsDeclineOnEnter) {
  const struct {
    std::string request;
    GtkMessageType type;
    std::string enter_answers;
  } cases[] = {
      {R"({"message":"Saved.","title":"Export","kind":"info","buttons":{"OkCustom":"OK"}})",
       GTK_MESSAGE_INFO, "OK"},
      {R"({"message":"Check the folder.","title":"Careful","kind":"warning"})", GTK_MESSAGE_WARNING,
       "Ok"},
      {R"({"message":"The file is gone.","title":"Failed","kind":"error"})", GTK_MESSAGE_ERROR,
       "Ok"},
      {R"({"message":"Keep going?","title":"Continue?","kind":"info","buttons":"YesNo"})",
       GTK_MESSAGE_INFO, "Yes"},
      {R"({"message":"Its chats are kept, but ungrouped.","title":"Delete this project?",)"
       R"("kind":"warning","buttons":"YesNo"})",
       GTK_MESSAGE_WARNING, "No"},
      {R"({"message":"Try again?","title":"It failed","kind":"error","buttons":"YesNo"})",
       GTK_MESSAGE_ERROR, "Yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const MessageDialog dialog = page_request(c.request);
    const ShownDialog shown = show(dialog);
    EXPECT_EQ(shown.primary, dialog.title);
    EXPECT_EQ(shown.secondary, dialog.message);
    EXPECT_EQ(shown.type, c.type);
    // Focus, default and the actual answer must agree; if focus and default differed, Enter could
    // press a button other than the one marked as default.
    EXPECT_EQ(shown.focused, c.enter_answers);
    EXPECT_EQ(shown.default_button, c.enter_answers);
    EXPECT_EQ(shown.answer_on_enter, c.enter_answers);
  }
}

TEST(DialogWidgets, TheWriteConfirmationStaysOnScreenShowsTheWholePathAndDeclinesOnEnter) {
  // Each "./" lengthens the path without changing which file it names. 3000 of them make 6000
  // characters, pushing the part that matters to the very end.
  std::string dots;
  for (int i = 0; i < 3000; ++i) {
    dots += "./";
  }
  const struct {
    std::string path;
    bool scrolls;
  } cases[] = {
      {"notes/report.md", false},
      {"x.md\u201D in your workspace folder (1 bytes).\n\nOverwrite \u201C\u202Ed.exe", false},
      {dots + ".git/hooks/pre-commit", true},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters so that the long path does not flood a failure message.
    SCOPED_TRACE(c.path.substr(0, 80));
    const MessageDialog dialog = write_confirmation(c.path);
    const ShownDialog shown = show(dialog);
    // The path must not reach the primary text, even when it holds a closing quotation mark, line
    // breaks and a right-to-left override, as the second case does.
    EXPECT_EQ(shown.primary, "Create this file?");
    EXPECT_EQ(shown.secondary, dialog.message);
    // The label holds the whole message, the path's end included, neither cut nor ellipsized.
    EXPECT_EQ(shown.secondary_label, dialog.message);
    EXPECT_FALSE(shown.ellipsized);
    EXPECT_EQ(shown.focused, "Cancel");
    EXPECT_EQ(shown.default_button, "Cancel");
    EXPECT_EQ(shown.answer_on_enter, "Cancel");
    // Within any screen, the buttons among it; what does not fit scrolls.
    EXPECT_LE(shown.width, 720);
    // The 6000-character path must meet the same bounds as the short ones, so its message has to
    // scroll instead of stretching the window.
    EXPECT_LE(shown.height, 600);
    EXPECT_EQ(shown.message_scrolls, c.scrolls);
  }
}

} // namespace
} // namespace quenbrix::linux_shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display, so it is handled before GTK is started.
  if (::testing::GTEST_FLAG(list_tests)) {
    return RUN_ALL_TESTS();
  }
  // Unlike `gtk_init`, this check returns when no display can be opened, so the program can
  // explain itself and exit with a failure.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display to show dialogs on\n");
    return 1;
  }
  // The tests run on this same thread, which also turns the GTK loop in `show`.
  quenbrix::linux_shell::mark_main_thread();
  return RUN_ALL_TESTS();
}
