#pragma once

#include <string>
#include <vector>

#include "host/app_handle.h"

// How a message dialog is put on screen. A dialog attached to the window shows no title
// bar here, so its question becomes the dialog's primary (bold) text and the message the
// secondary text below it; and a confirmation that can do harm is declined by Enter.
namespace quenbrix {

struct DialogButtonLayout {
  std::string label;
  // The button's index in MessageDialog::buttons, the accepting one being 0.
  int response = 0;
};

struct DialogLayout {
  std::string window_title;
  std::string primary;
  // Empty when there is none.
  std::string secondary;
  DialogKind kind = DialogKind::info;
  // Left to right: the accepting button last, where this desktop puts it.
  std::vector<DialogButtonLayout> buttons;
  // The response Enter gives.
  int default_response = 0;
};

DialogLayout describe_message_dialog(const MessageDialog& dialog);

} // namespace quenbrix
