/*
 * Forwards what commands and the page's bridge ask for to the data folder lookup, the GTK dialogs
 * and the opener helpers, adding only the parent window.
 */
#include "linux_app.h"

#include "storage/data_dir.h"

namespace quenbrix::linux_shell {

Result<std::filesystem::path> LinuxApp::resolve_app_data_dir() const {
  return default_app_data_dir();
}

void LinuxPlugins::show_message(const MessageDialog& dialog,
                                std::function<void(std::string)> done) {
  // The window is asked for at each call rather than kept: run() makes this object before the
  // shell, and its callback gives null until the shell exists.
  present_message(main_window_(), dialog, std::move(done));
}

void LinuxPlugins::show_open(const OpenDialogOptions& options,
                             std::function<void(std::vector<std::string>)> done) {
  present_open(main_window_(), options, std::move(done));
}

void LinuxPlugins::show_save(const SaveDialogOptions& options,
                             std::function<void(std::optional<std::string>)> done) {
  present_save(main_window_(), options, std::move(done));
}

Status LinuxPlugins::open_url(const std::string& url) {
  return launch_default_for_uri(url);
}

void LinuxPlugins::reveal_item_in_dir(const std::string& path, std::function<void(Status)> done) {
  reveal_in_file_manager(path, std::move(done));
}

} // namespace quenbrix::linux_shell
