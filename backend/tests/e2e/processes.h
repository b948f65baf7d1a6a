#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Child processes of the end-to-end tests, each stopped by its own id.
namespace quenbrix::e2e {

using Environment = std::map<std::string, std::string>;

// This process's environment as a map, to start children with a changed copy.
Environment current_environment();

class ChildProcess {
public:
  // Starts `argv` with exactly `environment`; output goes to `log` (appended). It runs in
  // `working_dir`, or in ours when that is empty.
  ChildProcess(const std::vector<std::string>& argv, const Environment& environment,
               const std::filesystem::path& log, const std::filesystem::path& working_dir = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Stops the process if it still runs.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The exit status once the process has ended within `timeout` (WEXITSTATUS for a normal
  // end, 128 + signal for a killed one).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  // SIGTERM, then SIGKILL when it does not end within `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);
// The resident set size of a process in kibibytes, 0 when it has gone.
long resident_kib(pid_t pid);
// Whether the process runs (a zombie does not).
bool process_alive(pid_t pid);
// Ends a process that is not our child (a grandchild the driver started): SIGTERM, then
// SIGKILL after `grace`.
void stop_foreign_process(pid_t pid, std::chrono::milliseconds grace);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_local_port();

} // namespace quenbrix::e2e
