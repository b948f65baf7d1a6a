#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

// Listening sockets for the tests of who holds the proxy's port.
namespace quenbrix::testing {

// Listens on `address` at `port` (0: one the system picks); closed with the object.
class TestListener {
public:
  explicit TestListener(std::uint16_t port = 0, in_addr_t address = htonl(INADDR_LOOPBACK)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    bound.sin_addr.s_addr = address;
    socklen_t size = sizeof bound;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&bound), size) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
      port_ = ntohs(bound.sin_port);
    }
  }
  ~TestListener() { ::close(fd_); }
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;
  // 0 when it could not listen.
  std::uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A child process that listens on 127.0.0.1 at `port` (0: one the system picks) as user
// `uid`; killed with the object. Needs root to become another user.
class ListenerOfUser {
public:
  explicit ListenerOfUser(uid_t uid, std::uint16_t port = 0) {
    int ready[2];
    if (::pipe(ready) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only plain system calls between fork and the end: this process may have threads.
      ::close(ready[0]);
      std::uint16_t listening = 0;
      if (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof bound;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), size) == 0 && ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
          listening = ntohs(bound.sin_port);
        }
      }
      (void)::write(ready[1], &listening, sizeof listening);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    if (pid_ < 0 || ::read(ready[0], &port_, sizeof port_) != sizeof port_) {
      port_ = 0;
    }
    ::close(ready[0]);
  }
  ~ListenerOfUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ListenerOfUser(const ListenerOfUser&) = delete;
  ListenerOfUser& operator=(const ListenerOfUser&) = delete;
  pid_t pid() const { return pid_; }
  // 0 when it could not listen.
  std::uint16_t port() const { return port_; }

private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

} // namespace quenbrix::testing
