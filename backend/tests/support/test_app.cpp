/*
 * Gives tests an application handle that touches nothing outside a temporary folder: opened URLs
 * and paths are recorded, and dialogs are answered from a queue. The recorders lock a mutex, so
 * code under test may call them from other threads while the test reads copies.
 */
#include "support/test_app.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quenbrix::testing {

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  // Draws again while the name is taken, so that an existing folder is not adopted and later
  // deleted.
  do {
    path_ = base / ("quenbrix-test-" + std::to_string(random()));
  } while (std::filesystem::exists(path_));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // A test may have taken away the owner's rights to the folder, which would stop the removal, so
  // they are added back first. Errors are dropped because a destructor must not throw.
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

Status RecordingOpener::open_url(const std::string& url) {
  std::lock_guard guard(mutex_);
  // A failed open is not recorded.
  if (!failure.empty()) {
    return fail(failure);
  }
  opened_.push_back(url);
  return {};
}

// Paths and URLs share one list and one failure text.
Status RecordingOpener::open_path(const std::string& path) { return open_url(path); }

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard guard(mutex_);
  return opened_;
}

std::string ScriptedDialogs::show_message(const MessageDialog& dialog) {
  std::lock_guard guard(mutex_);
  // Recorded before the answer is chosen, so a dialog that throws still counts as shown.
  shown_.push_back(dialog);
  // With the script used up, the answer is an empty label.
  if (answers_.empty()) {
    return "";
  }
  Answer answer = answers_.front();
  // Removed before the throw, so a scripted exception hits one dialog only.
  answers_.pop_front();
  if (answer.thrown) {
    throw std::runtime_error(answer.text);
  }
  return answer.text;
}

void ScriptedDialogs::answer_next(std::string label) {
  std::lock_guard guard(mutex_);
  answers_.push_back({std::move(label), false});
}

void ScriptedDialogs::throw_next(std::string what) {
  std::lock_guard guard(mutex_);
  answers_.push_back({std::move(what), true});
}

std::vector<MessageDialog> ScriptedDialogs::shown() const {
  std::lock_guard guard(mutex_);
  return shown_;
}

// Relies on temp_ being declared before data_dir_. The data folder is only named here, not
// created.
TestApp::TestApp() : data_dir_(temp_.path() / "data" / "com.tervok.quenbrix") {}

Result<std::filesystem::path> TestApp::resolve_app_data_dir() const {
  if (unknown_) {
    return fail("unknown path");
  }
  return data_dir_;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "<missing>";
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> temporary_files(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // A missing or unreadable folder sets the error and ends the loop, which gives an empty list
  // instead of an exception.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp")) {
      names.push_back(name);
    }
  }
  // Directory order is unspecified, so sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace quenbrix::testing
