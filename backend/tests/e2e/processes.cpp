/*
 * Starts programs as child processes with a given environment, log file and working directory, and
 * ends them with SIGTERM, then SIGKILL if they outlast a grace period. A child's end is learned
 * through waitpid, which yields its status a single time, so wait_exit keeps it in status_ and
 * both running and stop go through that method. Processes that are not children of this one can't
 * be waited for, so the free functions read their state from /proc instead.
 */
#include "processes.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quenbrix::e2e {

using namespace std::chrono_literals;

// Splits at the first '=', so "A=b=c" gives key "A" with value "b=c"; an entry without '=' is
// skipped.
Environment current_environment() {
  Environment environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) {
      environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  return environment;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& environment,
                           const std::filesystem::path& log,
                           const std::filesystem::path& working_dir) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  std::vector<std::string> entries;
  for (const auto& [key, value] : environment) {
    entries.push_back(key + "=" + value);
  }
  // These pointers lead into the strings of entries, so they are taken once that vector has
  // stopped growing, and it must outlive the spawn call.
  std::vector<char*> env;
  for (std::string& entry : entries) {
    env.push_back(entry.data());
  }
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Actions run in the order they were added: the log opens before the change of directory, so a
  // relative log path counts from the parent's directory, and stderr is copied from stdout once
  // that is the log.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (!working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  }
  // The error number comes back as the result, not in errno.
  const int failed = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
  }
}

ChildProcess::~ChildProcess() {
  stop();
}

// Polls every 20 ms until the child ends or the timeout passes, and looks once even with a zero
// timeout. Empty means no end was seen.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Exit code 3 stays 3, while death by SIGKILL (9) becomes 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

bool ChildProcess::running() {
  return !wait_exit(0ms).has_value();
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  // A pid of 0 or below would make kill address a process group, and a reaped pid may already
  // belong to another process.
  if (pid_ <= 0 || !running()) {
    return;
  }
  kill(pid_, SIGTERM);
  if (!wait_exit(grace)) {
    kill(pid_, SIGKILL);
    // Waiting again reaps the killed child, which would otherwise stay a zombie.
    wait_exit(5000ms);
  }
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the command may hold spaces, so read after the last ')'.
    const std::size_t close = line.rfind(')');
    // A process that ends during the scan leaves an empty line and is passed over.
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) {
      children.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return children;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // stol skips the leading blanks and stops at the unit, so "VmRSS:  5120 kB" gives 5120.
      // Without such a line the result is 0.
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  const std::size_t close = line.rfind(')');
  // An ended process its parent has not reaped yet is a zombie: gone for our purposes.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

// Returns right after SIGKILL, without waiting for the process to vanish.
void stop_foreign_process(pid_t pid, std::chrono::milliseconds grace) {
  if (!process_alive(pid)) {
    return;
  }
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (process_alive(pid)) {
    kill(pid, SIGKILL);
  }
}

int free_local_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    throw std::runtime_error("no free local port");
  }
  const int port = ntohs(address.sin_port);
  close(fd);
  return port;
}

} // namespace quenbrix::e2e
