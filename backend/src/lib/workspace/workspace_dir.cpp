/*
 * Keeps the workspace folder as one field of the program's settings and opens that folder on
 * request. Each call loads the settings afresh or edits them through update_settings, so no copy
 * of the path is held here. The command functions at the end translate between the front end and
 * these calls: a failure is passed on as it is, success becomes the folder as a JSON string, or
 * null where there is nothing to tell.
 */
#include "workspace/workspace_dir.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "settings/app_settings.h"
#include "storage/file_error.h"
#include "text/unicode_text.h"

namespace quenbrix {

namespace {

Status require_folder(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  // Tested before `error`, because status() may set the error code for a missing path too. Links
  // are followed, so a link to a folder passes as a folder.
  if (status.type() == std::filesystem::file_type::not_found) {
    return fail(describe_errno(ENOENT));
  }
  if (error) {
    return fail(describe_file_error(error));
  }
  if (status.type() != std::filesystem::file_type::directory) {
    return fail(describe_errno(ENOTDIR));
  }
  return {};
}

} // namespace

Result<std::string> get_workspace_dir(const AppHandle& app) {
  Result<AppSettings> settings = load_settings(app);
  if (!settings) {
    return settings.failure();
  }
  return settings->workspace_dir;
}

Status set_workspace_dir(const AppHandle& app, const std::string& dir) {
  return update_settings(app, [&](AppSettings& settings) -> Status {
    // " /home/a " is stored as "/home/a" and "docs" is refused; "   " becomes empty and skips the
    // path check below, which is what lets blank text clear the setting.
    settings.workspace_dir = text::trim(dir);
    // A relative folder would name another one for every folder the program starts from.
    if (!settings.workspace_dir.empty() &&
        !std::filesystem::path(settings.workspace_dir).is_absolute()) {
      return fail("the workspace folder must be given by its full path, starting with \"/\"");
    }
    return {};
  });
}

Status reveal_workspace_dir(AppHandle& app) {
  Result<AppSettings> settings = load_settings(app);
  if (!settings) {
    return settings.failure();
  }
  const std::string& dir = settings->workspace_dir;
  if (text::trim_view(dir).empty()) {
    return fail("No workspace folder set.");
  }
  if (Status folder = require_folder(dir); !folder) {
    return folder;
  }
  return app.opener().open_path(dir);
}

CommandAnswer get_workspace_dir_command(const CommandArgs&, CommandEnv& env) {
  Result<std::string> dir = get_workspace_dir(*env.app);
  if (!dir) {
    return dir.failure();
  }
  return json::OrderedJson(*dir);
}

CommandAnswer set_workspace_dir_command(const CommandArgs& args, CommandEnv& env) {
  if (Status saved = set_workspace_dir(*env.app, args.string("dir")); !saved) {
    return saved.failure();
  }
  return json::OrderedJson(nullptr);
}

CommandAnswer reveal_workspace_dir_command(const CommandArgs&, CommandEnv& env) {
  if (Status shown = reveal_workspace_dir(*env.app); !shown) {
    return shown.failure();
  }
  return json::OrderedJson(nullptr);
}

} // namespace quenbrix
