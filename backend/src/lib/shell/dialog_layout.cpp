/*
 * Turns a message dialog into the texts, button order and Enter response to show.
 */
#include "shell/dialog_layout.h"

namespace quenbrix {

DialogLayout describe_message_dialog(const MessageDialog& dialog) {
  DialogLayout layout;
  layout.window_title = dialog.title;
  layout.kind = dialog.kind;
  if (dialog.title.empty()) {
    layout.primary = dialog.message;
  } else {
    layout.primary = dialog.title;
    layout.secondary = dialog.message;
  }
  const std::vector<std::string> labels =
      dialog.buttons.empty() ? std::vector<std::string>{"Ok"} : dialog.buttons;
  // Reversed while keeping each index: Yes, No, Cancel becomes Cancel 2, No 1, Yes 0.
  for (std::size_t i = labels.size(); i-- > 0;) {
    layout.buttons.push_back({labels[i], static_cast<int>(i)});
  }
  const bool declines = dialog.decline_by_default || dialog.kind == DialogKind::warning;
  // Declining picks the last label; with a lone Ok both branches give 0.
  layout.default_response = declines ? static_cast<int>(labels.size()) - 1 : 0;
  return layout;
}

} // namespace quenbrix
