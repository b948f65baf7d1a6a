/*
 * Gives benchmarks an app handle backed by a randomly named temporary folder, with an opener and
 * dialogs that do nothing.
 */
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "host/app_handle.h"

namespace quenbrix {

class NoOpener final : public Opener {
public:
  Status open_url(const std::string&) override { return {}; }
  Status open_path(const std::string&) override { return {}; }
};

class NoDialogs final : public Dialogs {
public:
  std::string show_message(const MessageDialog&) override { return ""; }
};

// A data folder under the temporary folder, removed at the end.
class BenchApp final : public AppHandle {
public:
  BenchApp() {
    std::random_device seed;
    root_ = std::filesystem::temp_directory_path() / ("quenbrix-bench-" + std::to_string(seed()));
    std::filesystem::create_directories(root_);
  }
  ~BenchApp() override {
    // With an error code passed in, a failed removal is dropped; a filesystem exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // Only the root exists at first; "data" has to be created before files are written there.
  Result<std::filesystem::path> resolve_app_data_dir() const override { return root_ / "data"; }
  Opener& opener() override { return opener_; }
  Dialogs& dialogs() override { return dialogs_; }
  // Has to match the store's own folder, because fill_history writes files here directly.
  std::filesystem::path history() const { return root_ / "data" / "conversations"; }

private:
  std::filesystem::path root_;
  NoOpener opener_;
  NoDialogs dialogs_;
};

} // namespace quenbrix
