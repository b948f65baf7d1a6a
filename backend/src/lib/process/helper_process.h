#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// Work on outside input that a library might crash or hang on runs in a helper process, so
// that nothing it does can end or block this program. The helper is started with
// posix_spawn, never with a bare fork: the program has threads, and a forked copy of it
// could inherit a lock some other thread held.
namespace quenbrix::process {

struct HelperLimits {
  // From the start to the end of the helper; then it is killed.
  std::chrono::milliseconds time_limit{60'000};
  // The most output taken; a helper that writes more is killed.
  std::size_t max_output_bytes = 0;
};

struct HelperRun {
  enum class End { exited, killed_by_signal, timed_out, too_much_output };
  End end = End::exited;
  // The exit status when `end` is `exited`, the signal when it is `killed_by_signal`.
  int code = 0;
  // Everything the helper wrote to its standard output.
  std::string output;

  bool exited_normally() const { return end == End::exited && code == 0; }
};

// Runs `command` (the program's path, then its arguments) in a process group of its own,
// with `input` as its standard input (a private in-memory file, so a helper that does not
// read cannot stall us) and collects its standard output. Its standard error is ours. Fails
// only when the helper cannot be started.
Result<HelperRun> run_helper(const std::vector<std::string>& command, std::string_view input,
                             const HelperLimits& limits);

// The folder of the running executable, for helpers installed beside it.
std::string executable_folder();

} // namespace quenbrix::process
