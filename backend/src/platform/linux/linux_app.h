#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "gio_opener.h"
#include "gtk_dialogs.h"
#include "host/app_handle.h"
#include "shell/shell_plugins.h"

namespace quenbrix::linux_shell {

// The application handle commands are given: the per-user data folder, the opener and
// blocking dialogs over the main window.
class LinuxApp final : public AppHandle {
public:
  LinuxApp(std::vector<std::string> opener_scope, std::function<GtkWindow*()> main_window)
      : opener_(std::move(opener_scope)), dialogs_(std::move(main_window)) {}

  Result<std::filesystem::path> resolve_app_data_dir() const override;
  Opener& opener() override { return opener_; }
  Dialogs& dialogs() override { return dialogs_; }

private:
  GioOpener opener_;
  GtkDialogs dialogs_;
};

// The dialog and opener plugins as the page's bridge calls them.
class LinuxPlugins final : public ShellPlugins {
public:
  explicit LinuxPlugins(std::function<GtkWindow*()> main_window)
      : main_window_(std::move(main_window)) {}

  void show_message(const MessageDialog& dialog, std::function<void(std::string)> done) override;
  void show_open(const OpenDialogOptions& options,
                 std::function<void(std::vector<std::string>)> done) override;
  void show_save(const SaveDialogOptions& options,
                 std::function<void(std::optional<std::string>)> done) override;
  Status open_url(const std::string& url) override;
  void reveal_item_in_dir(const std::string& path, std::function<void(Status)> done) override;

private:
  std::function<GtkWindow*()> main_window_;
};

} // namespace quenbrix::linux_shell
