#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.h"
#include "shell/dialog_requests.h"

namespace quenbrix {

// The native side of the dialog and opener plugins. Called on the main thread; the dialogs
// leave the main loop running and call `done` on the main thread once the user answered.
class ShellPlugins {
public:
  virtual ~ShellPlugins() = default;
  // `done` gets the label of the pressed button, or "" when the box was closed.
  virtual void show_message(const MessageDialog& dialog,
                            std::function<void(std::string label)> done) = 0;
  // `done` gets the chosen paths, none when the user cancelled.
  virtual void show_open(const OpenDialogOptions& options,
                         std::function<void(std::vector<std::string> paths)> done) = 0;
  virtual void show_save(const SaveDialogOptions& options,
                         std::function<void(std::optional<std::string> path)> done) = 0;
  // The address has passed the opener scope already.
  virtual Status open_url(const std::string& url) = 0;
  // Shows the item selected in the file manager.
  virtual void reveal_item_in_dir(const std::string& path, std::function<void(Status)> done) = 0;
};

} // namespace quenbrix
