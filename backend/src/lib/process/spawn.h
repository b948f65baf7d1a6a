#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "core/result.h"
#include "storage/file_descriptor.h"

// Starting other programs from this threaded one: always posix_spawn, never a bare fork, as
// a forked copy could inherit a lock that some other thread held.
namespace quenbrix::process {

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

// A pipe whose ends are close-on-exec and above the standard descriptors; the failure is
// the system's text.
Result<Pipe> make_pipe();

// The descriptor moved above the standard ones (closing the one given), so that placing a
// child's standard descriptors cannot overwrite one with another when this program runs
// with some of its own closed.
FileDescriptor above_standard(FileDescriptor fd);

struct SpawnRequest {
  // The program's path, then its arguments.
  std::vector<std::string> command;
  // Descriptors of ours that become the child's: {ours, the child's standard descriptor}.
  // A standard descriptor not named here is inherited.
  std::vector<std::pair<int, int>> standard;
  // A process group of its own, so that a kill of the group reaches whatever it starts.
  bool own_process_group = false;
};

// Starts the child with this program's environment, every descriptor above the standard
// ones closed, no signal blocked and every signal at its default action. Gives its process
// id; the failure is the system's text ("No such file or directory (os error 2)").
Result<pid_t> spawn(const SpawnRequest& request);

// Waits for the child to end and reaps it, through interruptions by signals; gives its wait
// status, or the system's text when it cannot be waited for (someone else reaped it).
Result<int> wait_for_child(pid_t child);

} // namespace quenbrix::process
