#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

// What command bodies may ask of the desktop shell: where the per-user data folder is,
// opening addresses and folders, and native dialogs. The platform layer implements it;
// tests use a handle with a temporary folder and scripted answers.
namespace quenbrix {

class Opener {
public:
  virtual ~Opener() = default;
  // Opens a web address in the default browser.
  virtual Status open_url(const std::string& url) = 0;
  // Opens a path with the system's default handler, naming no program.
  virtual Status open_path(const std::string& path) = 0;
};

enum class DialogKind { info, warning, error };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::info;
  // Button labels, the accepting one first; empty means a single "OK".
  std::vector<std::string> buttons;
  // Enter presses the declining (last) button rather than the accepting one. Warning
  // confirmations decline by default whatever this says.
  bool decline_by_default = false;
};

class Dialogs {
public:
  virtual ~Dialogs() = default;
  // Shows the dialog and blocks the calling worker thread until the user answers; gives
  // the label of the button chosen, or an empty text when the dialog was closed.
  // Never called on the main thread.
  virtual std::string show_message(const MessageDialog& dialog) = 0;
};

class AppHandle {
public:
  virtual ~AppHandle() = default;
  // The per-user application data folder, not created; "unknown path" when the system
  // names none.
  virtual Result<std::filesystem::path> resolve_app_data_dir() const = 0;
  virtual Opener& opener() = 0;
  virtual Dialogs& dialogs() = 0;
};

} // namespace quenbrix
