/*
 * Shows message boxes and file choosers with GTK and passes the user's choice to a callback. The
 * present functions return as soon as the dialog is on screen; the answer comes later from a
 * signal handler, so what the handler needs is put on the heap and owned by the signal connection
 * or by the handler. Message boxes answer with the label of the pressed button, choosers with the
 * chosen paths, and both give an empty answer when the user cancels. GtkDialogs::show_message
 * turns the asynchronous message box into a blocking call for other threads.
 */
#include "gtk_dialogs.h"

#include <cstdio>
#include <memory>

#include "glib_ptr.h"
#include "main_thread.h"
#include "shell/dialog_layout.h"
#include "text/unicode_text.h"

namespace quenbrix::linux_shell {

namespace {

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
  case DialogKind::warning:
    return GTK_MESSAGE_WARNING;
  case DialogKind::error:
    return GTK_MESSAGE_ERROR;
  case DialogKind::info:
    break;
  }
  return GTK_MESSAGE_INFO;
}

// Button labels are shown as written: an underscore is not a mnemonic here.
std::string literal_label(const std::string& label) {
  // GTK reads a single underscore as the mark of a shortcut letter and a double one as a plain
  // underscore, so "my_file" is passed as "my__file".
  std::string out;
  for (const char c : label) {
    out += c == '_' ? "__" : std::string(1, c);
  }
  return out;
}

// Text from outside (a path the model chose) may hold no space to break at, or be
// thousands of characters long: it wraps anywhere within a bounded width, and what does not
// fit a bounded height scrolls, so the question and its buttons always stay on screen.
constexpr int kMessageWidthChars = 60;
constexpr int kMessageMaxHeight = 320;

// Breaks between words where it can and inside a word where it must, so a long path without spaces
// cannot widen the box.
void wrap_anywhere(GtkLabel* label) {
  gtk_label_set_line_wrap(label, TRUE);
  gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(label, kMessageWidthChars);
}

// Reaches into the message area that GTK built, wraps its labels and moves the secondary one into
// a scrolling frame. It must run after the secondary text is set, because a hidden secondary label
// is taken to mean that there is none.
void bound_message_area(GtkMessageDialog* box) {
  GtkWidget* area = gtk_message_dialog_get_message_area(box);
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  std::vector<GtkLabel*> labels;
  for (GList* item = children; item != nullptr; item = item->next) {
    if (GTK_IS_LABEL(item->data)) {
      labels.push_back(GTK_LABEL(item->data));
    }
  }
  // Frees the list cells only; the labels still belong to the message area.
  g_list_free(children);
  for (GtkLabel* label : labels) {
    wrap_anywhere(label);
  }
  // The primary text comes first, the secondary text second.
  if (labels.size() < 2 || !gtk_widget_get_visible(GTK_WIDGET(labels[1]))) {
    return;
  }
  GtkWidget* secondary = GTK_WIDGET(labels[1]);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  // There is no sideways scrolling, so the frame relies on the label wrapping as set above.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), kMessageMaxHeight);
  // The frame asks for the height its text needs, up to the limit set above: short text gets a
  // small box, and only text taller than 320 pixels scrolls.
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
  // A scroll bar that shows only under the pointer would not tell that more text follows.
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
  // Removing the label from the area drops the area's reference, which could be the last one. The
  // extra reference keeps the label alive until the scrolling frame holds it.
  g_object_ref(secondary);
  gtk_container_remove(GTK_CONTAINER(area), secondary);
  gtk_container_add(GTK_CONTAINER(scroller), secondary);
  g_object_unref(secondary);
  gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);
  gtk_widget_show(scroller);
}

// What an open message box needs to answer: a button's response number is the index of its label
// in `labels`, and `done` is empty once the answer has been given.
struct MessageState {
  std::vector<std::string> labels;
  std::function<void(std::string)> done;
};

// Both the response and the destroy handler come through here, and the first one wins. `done` is
// cleared before it is called, so a call that leads back here finds nothing left to answer.
void answer_once(MessageState& state, std::string label) {
  if (state.done) {
    auto done = std::move(state.done);
    state.done = nullptr;
    done(std::move(label));
  }
}

std::string utf8_path(const char* filename) {
  return text::decode_utf8_lossy(filename != nullptr ? filename : "");
}

// The patterns are case-sensitive, so each extension is added as written and in capitals: "pdf"
// gives "*.pdf" and "*.PDF".
void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const DialogFilter& filter : filters) {
    GtkFileFilter* file_filter = gtk_file_filter_new(); // the chooser takes it
    gtk_file_filter_set_name(file_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      gtk_file_filter_add_pattern(file_filter, ("*." + extension).c_str());
      GCharPtr upper(g_utf8_strup(extension.c_str(), -1));
      gtk_file_filter_add_pattern(file_filter, (std::string("*.") + upper.get()).c_str());
    }
    gtk_file_chooser_add_filter(chooser, file_filter);
  }
}

using ChooserDone = std::function<void(std::vector<std::string>)>;

// Takes back the callback that show_chooser released and frees it on return, so it must run once
// per chooser. Any response other than accept leaves `paths` empty, which is how the caller learns
// of a cancel.
void on_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<ChooserDone> done(static_cast<ChooserDone*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* item = files; item != nullptr; item = item->next) {
      paths.push_back(utf8_path(static_cast<const char*>(item->data)));
    }
    // The caller owns both the list and the names in it; utf8_path has already made its own
    // copies.
    g_slist_free_full(files, g_free);
  }
  g_object_unref(native); // the reference kept while the chooser was open
  (*done)(std::move(paths));
}

void show_chooser(GtkFileChooserNative* native, ChooserDone done) {
  // The callback has to outlive this function, because showing the chooser does not wait for the
  // user.
  auto owned = std::make_unique<ChooserDone>(std::move(done));
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), owned.release());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

} // namespace

// Builds the box from the layout, connects the handlers and returns while it is still open. The
// response handler answers with a label and destroys the box; the destroy handler covers a box
// that goes away without a response, for example together with its parent.
void present_message(GtkWindow* parent, const MessageDialog& dialog,
                     std::function<void(std::string)> done) {
  const DialogLayout layout = describe_message_dialog(dialog);
  // The text goes in as an argument of "%s", so a percent sign in it is shown and not read as a
  // format.
  GtkWidget* box = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      message_type(layout.kind), GTK_BUTTONS_NONE, "%s", layout.primary.c_str());
  if (!layout.secondary.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s",
                                             layout.secondary.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(box), layout.window_title.c_str());
  bound_message_area(GTK_MESSAGE_DIALOG(box));
  auto state = std::make_unique<MessageState>();
  // Copied, since `dialog` may be gone by the time the user answers. Without any buttons given,
  // response 0 answers "Ok".
  state->labels = dialog.buttons.empty() ? std::vector<std::string>{"Ok"} : dialog.buttons;
  state->done = std::move(done);
  for (const DialogButtonLayout& button : layout.buttons) {
    gtk_dialog_add_button(GTK_DIALOG(box), literal_label(button.label).c_str(), button.response);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), layout.default_response);
  // Enter presses the focused button: make that the default one, not the first in the row.
  if (GtkWidget* chosen =
          gtk_dialog_get_widget_for_response(GTK_DIALOG(box), layout.default_response)) {
    gtk_widget_grab_focus(chosen);
  }
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                     auto& state = *static_cast<MessageState*>(data);
                     // GTK's own responses are negative, such as the one for closing the window,
                     // and give the empty answer. With the labels "Create" and "Cancel", response
                     // 0 answers "Create" and 1 answers "Cancel".
                     const bool pressed =
                         response >= 0 && static_cast<std::size_t>(response) < state.labels.size();
                     answer_once(state, pressed ? state.labels[response] : "");
                     // Must come last: destroying the box runs the destroy handler, which finds
                     // the answer already given, and lets go of the connection that owns `state`.
                     gtk_widget_destroy(GTK_WIDGET(self));
                   }),
                   state.get());
  // Destroyed with the window before any answer: the caller still gets one.
  g_signal_connect_data(
      box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        answer_once(*static_cast<MessageState*>(data), "");
      }),
      state.release(),
      [](gpointer data, GClosure*) {
        // Runs when the destroy connection itself is dropped and is the one place that frees the
        // state; the response handler above merely borrows it.
        std::unique_ptr<MessageState>(static_cast<MessageState*>(data)).reset();
      },
      G_CONNECT_DEFAULT);
  gtk_window_present(GTK_WINDOW(box));
}

void present_open(GtkWindow* parent, const OpenDialogOptions& options,
                  std::function<void(std::vector<std::string>)> done) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title =
      options.title.value_or(options.directory ? "Choose a folder" : "Open a file");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title.c_str(), parent, action, options.directory ? "_Select" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  if (options.default_path && !options.default_path->empty()) {
    // An existing folder is opened; anything else is taken as a file to preselect.
    if (g_file_test(options.default_path->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, options.default_path->c_str());
    }
  }
  add_filters(chooser, options.filters);
  show_chooser(native, std::move(done));
}

void present_save(GtkWindow* parent, const SaveDialogOptions& options,
                  std::function<void(std::optional<std::string>)> done) {
  const std::string title = options.title.value_or("Save as");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (options.default_path && !options.default_path->empty()) {
    const std::string& path = *options.default_path;
    GCharPtr folder(g_path_get_dirname(path.c_str()));
    GCharPtr name(g_path_get_basename(path.c_str()));
    // A bare name such as "report.txt" has the directory name ".", so the folder is left to the
    // chooser. "/tmp/report.txt" opens "/tmp" and proposes "report.txt".
    if (path.find('/') != std::string::npos) {
      gtk_file_chooser_set_current_folder(chooser, folder.get());
    }
    gtk_file_chooser_set_current_name(chooser, name.get());
  }
  add_filters(chooser, options.filters);
  // The chooser reports a list in both cases; a save takes its first path, and an empty list
  // becomes no value.
  show_chooser(native, [done = std::move(done)](std::vector<std::string> paths) {
    done(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
  });
}

std::string GtkDialogs::show_message(const MessageDialog& dialog) {
  if (on_main_thread()) {
    // Waiting here would stop the very loop that shows the box.
    std::fprintf(stderr, "quenbrix: a blocking dialog was asked for on the main thread\n");
    return "";
  }
  // The lambda runs on the main thread, so parent_ is called there too. The asking thread sleeps
  // until `answer` is called, which is why present_message must answer on every way the box can
  // close.
  return wait_on_main<std::string>([this, dialog](std::function<void(std::string)> answer) {
    present_message(parent_(), dialog, std::move(answer));
  });
}

} // namespace quenbrix::linux_shell
