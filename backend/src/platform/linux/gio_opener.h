#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/app_handle.h"

// Opening addresses and paths with the desktop's default handlers, through GIO.
namespace quenbrix::linux_shell {

// Opens the address with its default handler. Main thread only.
Status launch_default_for_uri(const std::string& uri);
// Opens an existing absolute path with its default handler (a folder: the file manager).
// Main thread only.
Status launch_default_for_path(const std::string& path);
// Shows the item selected in the file manager, or its folder where the file manager
// cannot select. Main thread only; `done` runs on the main thread.
void reveal_in_file_manager(const std::string& path, std::function<void(Status)> done);

// The opener command bodies use from any thread; addresses outside the scope are refused.
class GioOpener final : public Opener {
public:
  explicit GioOpener(std::vector<std::string> scope) : scope_(std::move(scope)) {}
  Status open_url(const std::string& url) override;
  Status open_path(const std::string& path) override;

private:
  const std::vector<std::string> scope_;
};

} // namespace quenbrix::linux_shell
