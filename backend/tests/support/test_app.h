#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "host/app_handle.h"

namespace quenbrix::testing {

// A folder under the system's temporary folder, removed with the object.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

class RecordingOpener final : public Opener {
public:
  Status open_url(const std::string& url) override;
  Status open_path(const std::string& path) override;
  std::vector<std::string> opened() const;
  // When set, every open fails with this text.
  std::string failure;

private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Answers dialogs from a script, recording what was shown.
class ScriptedDialogs final : public Dialogs {
public:
  std::string show_message(const MessageDialog& dialog) override;
  void answer_next(std::string label);
  // The next dialog throws std::runtime_error with this text instead of answering.
  void throw_next(std::string what);
  std::vector<MessageDialog> shown() const;

private:
  struct Answer {
    std::string text; // the label, or what is thrown
    bool thrown = false;
  };
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<MessageDialog> shown_;
};

// An application handle whose data folder is a temporary one (or none at all).
class TestApp final : public AppHandle {
public:
  TestApp();
  Result<std::filesystem::path> resolve_app_data_dir() const override;
  Opener& opener() override { return opener_; }
  Dialogs& dialogs() override { return dialogs_; }

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& root() const { return temp_.path(); }
  // The shell names no data folder from now on.
  void forget_data_dir() { unknown_ = true; }

  RecordingOpener opener_;
  ScriptedDialogs dialogs_;

private:
  TempDir temp_;
  std::filesystem::path data_dir_;
  bool unknown_ = false;
};

// The failure text, or "<ok>" when there was none.
template <class T> std::string failure_of(const Result<T>& result) {
  return result ? "<ok>" : result.error();
}

// The whole file, or "<missing>".
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The names in the folder that end in ".tmp", sorted: what a save may leave behind.
std::vector<std::string> temporary_files(const std::filesystem::path& folder);

} // namespace quenbrix::testing
