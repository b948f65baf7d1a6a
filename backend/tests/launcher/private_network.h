#pragma once

#include <string>

// A network namespace of the calling thread's own, with only its loopback, up. Tests listen
// on the proxy's fixed port 127.0.0.1:4000 there, never on this machine's, where other
// runs may be using it. Programs the thread starts meanwhile live in it too. Making one
// takes root (CAP_SYS_ADMIN); it does not touch the Unix sockets of D-Bus or X, which are
// files.
namespace quenbrix::testing {

class PrivateNetwork {
public:
  PrivateNetwork();
  // The thread goes back to the namespace it came from.
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool entered() const { return problem_.empty(); }
  // Why the namespace could not be made, for the message of a skipped test.
  const std::string& problem() const { return problem_; }

private:
  int previous_ = -1;
  std::string problem_;
};

} // namespace quenbrix::testing
