#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.h"
#include "shell/dialog_requests.h"

// Native dialogs. Each is shown without a nested main loop: it stays on screen while the
// main loop runs on, and calls `done` on the main thread once the user answers.
namespace quenbrix::linux_shell {

// `done` gets the pressed button's label, "" when the box was closed. Main thread only.
void present_message(GtkWindow* parent, const MessageDialog& dialog,
                     std::function<void(std::string)> done);
// `done` gets the chosen paths, none when cancelled. Main thread only.
void present_open(GtkWindow* parent, const OpenDialogOptions& options,
                  std::function<void(std::vector<std::string>)> done);
void present_save(GtkWindow* parent, const SaveDialogOptions& options,
                  std::function<void(std::optional<std::string>)> done);

// The dialogs command bodies use from worker threads: each blocks its worker until the
// user answers.
class GtkDialogs final : public Dialogs {
public:
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
  std::string show_message(const MessageDialog& dialog) override;

private:
  std::function<GtkWindow*()> parent_;
};

} // namespace quenbrix::linux_shell
