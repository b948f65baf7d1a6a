/*
 * Moves the calling thread into a new network namespace for the lifetime of an object and back
 * again afterwards. The descriptor of the old namespace doubles as the state: it stays open only
 * while there is a namespace to leave, and any failed step resets it to -1 and leaves a text that
 * says why.
 */
#include "private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenbrix::testing {

namespace {

std::string system_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Brings the namespace's loopback up; empty on success.
std::string bring_up_loopback() {
  // The socket only carries the ioctls. It belongs to the namespace the thread is in when it is
  // made, so this must run after unshare.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return system_text("socket");
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string problem;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    problem = system_text("SIOCGIFFLAGS lo");
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      problem = system_text("SIOCSIFFLAGS lo");
    }
  }
  ::close(fd);
  return problem;
}

} // namespace

PrivateNetwork::PrivateNetwork() {
  // Namespaces belong to threads, hence thread-self rather than self.
  previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous_ < 0) {
    problem_ = system_text("open /proc/thread-self/ns/net");
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    problem_ = system_text("unshare(CLONE_NEWNET) (a private network namespace needs root)");
    ::close(previous_);
    previous_ = -1;
    return;
  }
  problem_ = bring_up_loopback();
  if (!problem_.empty()) {
    (void)::setns(previous_, CLONE_NEWNET);
    ::close(previous_);
    previous_ = -1;
  }
}

PrivateNetwork::~PrivateNetwork() {
  if (previous_ >= 0) {
    (void)::setns(previous_, CLONE_NEWNET);
    ::close(previous_);
  }
}

} // namespace quenbrix::testing
