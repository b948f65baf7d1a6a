/*
 * Makes close-on-exec pipes, starts children with posix_spawn and reaps them. A start turns the
 * request into file actions and attributes that live just for that call, then hands back a process
 * id; the caller must have the child waited for, or it stays a zombie once it ends.
 */
#include "process/spawn.h"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/file_error.h"

extern char** environ;

namespace quenbrix::process {

namespace {

// The spawn's settings, released however the start ends.
class SpawnSettings {
public:
  explicit SpawnSettings(const SpawnRequest& request) {
    ::posix_spawn_file_actions_init(&actions_);
    // The child makes these copies in list order and before the closing below, so each source is
    // still open when it is copied. A dup2 copy onto another number is not close-on-exec and so
    // survives into the new program.
    for (const auto& [ours, theirs] : request.standard) {
      ::posix_spawn_file_actions_adddup2(&actions_, ours, theirs);
    }
    // Descriptors another thread opened without close-on-exec stay ours too.
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);

    ::posix_spawnattr_init(&attributes_);
    // Signals this program ignores or blocks must not stay so for the child and whatever it
    // runs (a pipeline relies on SIGPIPE).
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    ::posix_spawnattr_setsigdefault(&attributes_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // Group 0 gives the child a group numbered like its own process id, so kill(-pid) reaches the
    // group.
    if (request.own_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(&attributes_, 0);
    }
    ::posix_spawnattr_setflags(&attributes_, flags);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

} // namespace

FileDescriptor above_standard(FileDescriptor fd) {
  if (fd.get() < 0 || fd.get() > STDERR_FILENO) {
    return fd;
  }
  // Takes the lowest free number from 3 up; a failed duplication gives -1, which the caller has to
  // check.
  return FileDescriptor(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

Result<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail(describe_errno(errno));
  }
  Pipe pipe{above_standard(FileDescriptor(ends[0])), above_standard(FileDescriptor(ends[1]))};
  if (pipe.read_end.get() < 0 || pipe.write_end.get() < 0) {
    return fail(describe_errno(errno));
  }
  return pipe;
}

Result<pid_t> spawn(const SpawnRequest& request) {
  if (request.command.empty()) {
    return fail(describe_errno(ENOENT));
  }
  // argv needs writable char pointers, so they point into this copy, which must stay unchanged
  // until the call returns.
  std::vector<std::string> arguments = request.command;
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  pid_t child = -1;
  const SpawnSettings settings(request);
  // The path is used as given, without a search of PATH.
  const int started = ::posix_spawn(&child, argv[0], settings.actions(), settings.attributes(),
                                    argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not read here.
  if (started != 0) {
    return fail(describe_errno(started));
  }
  return child;
}

Result<int> wait_for_child(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(describe_errno(errno));
    }
  }
  return status;
}

} // namespace quenbrix::process
