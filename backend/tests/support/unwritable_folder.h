#pragma once

#include <filesystem>

namespace quenbrix::testing {

// While it exists, no entry can be made, renamed or removed in the folder: it carries the
// immutable attribute when the tests run as root (whom permission bits do not stop), and
// the mode 0555 otherwise. made() is false where neither works on this machine; the test
// should then skip.
class UnwritableFolder {
public:
  explicit UnwritableFolder(std::filesystem::path folder);
  ~UnwritableFolder();
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;

  bool made() const { return made_; }

private:
  std::filesystem::path folder_;
  bool immutable_ = false;
  bool made_ = false;
};

} // namespace quenbrix::testing
