#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.h"
#include "json/strict_reader.h"

// The dialog plugin's requests as the page sends them ("plugin:dialog|message", "|open",
// "|save"), read into what the native dialogs show.
namespace quenbrix {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<DialogFilter> filters;
};

struct SaveDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<DialogFilter> filters;
};

// {message, title, kind, buttons}: buttons are "Ok", "OkCancel", "YesNo", "YesNoCancel",
// {OkCustom: ok}, {OkCancelCustom: [ok, cancel]} or {YesNoCancelCustom: [yes, no, cancel]};
// without buttons the box has one "Ok".
Result<MessageDialog> read_message_request(const json::Json& args);
// {options: {...}}; missing options mean a plain single-file picker.
Result<OpenDialogOptions> read_open_request(const json::Json& args);
Result<SaveDialogOptions> read_save_request(const json::Json& args);

} // namespace quenbrix

template <> struct quenbrix::json::RecordTraits<quenbrix::DialogFilter> {
  static const RecordSchema<DialogFilter>& schema();
};
template <> struct quenbrix::json::RecordTraits<quenbrix::OpenDialogOptions> {
  static const RecordSchema<OpenDialogOptions>& schema();
};
template <> struct quenbrix::json::RecordTraits<quenbrix::SaveDialogOptions> {
  static const RecordSchema<SaveDialogOptions>& schema();
};
