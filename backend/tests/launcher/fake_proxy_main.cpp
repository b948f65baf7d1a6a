// A stand-in for LiteLLM's proxy, or for another program on its port: listens where
// `--host` and `--port` say (other arguments, such as LiteLLM's own, are ignored) and
// answers every HTTP request by FAKE_PROXY_MODE:
//   key    200 when the bearer token is $DUDAVI_ZUZ_PROXY_KEY, 401 otherwise (the default)
//   never  503
//   any    200
// A file that FAKE_PROXY_MODE_FILE names, when it is there, gives the mode at each request
// instead. It writes "listening" and then one "Authorization: <value>" line per request to
// the file FAKE_PROXY_LOG names ("-" or unset: standard output), so a test sees what
// reached it.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace {

std::string header_value(const std::string& request, std::string_view name) {
  std::size_t at = 0;
  while ((at = request.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (request.size() - at < name.size() + 1) {
      break;
    }
    bool same = request[at + name.size()] == ':';
    for (std::size_t i = 0; same && i < name.size(); ++i) {
      same = std::tolower(static_cast<unsigned char>(request[at + i])) == name[i];
    }
    if (same) {
      std::size_t start = at + name.size() + 1;
      while (start < request.size() && request[start] == ' ') {
        ++start;
      }
      return request.substr(start, request.find("\r\n", start) - start);
    }
  }
  return "<none>";
}

int listen_on(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr) {
    return -1;
  }
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const bool bound =
      fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 16) == 0;
  ::freeaddrinfo(found);
  return bound ? fd : -1;
}

} // namespace

int main(int argc, char** argv) {
  const char* host = "127.0.0.1";
  const char* port = "4000";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--host") == 0) {
      host = argv[i + 1];
    } else if (std::strcmp(argv[i], "--port") == 0) {
      port = argv[i + 1];
    }
  }
  const char* mode_value = std::getenv("FAKE_PROXY_MODE");
  const std::string start_mode = mode_value != nullptr ? mode_value : "key";
  const char* mode_file = std::getenv("FAKE_PROXY_MODE_FILE");
  const char* key_value = std::getenv("DUDAVI_ZUZ_PROXY_KEY");
  const std::string bearer = "Bearer " + std::string(key_value != nullptr ? key_value : "");
  const char* log_path = std::getenv("FAKE_PROXY_LOG");
  FILE* log =
      log_path == nullptr || std::string_view(log_path) == "-" ? stdout : std::fopen(log_path, "a");
  const int listener = listen_on(host, port);
  if (listener < 0 || log == nullptr) {
    std::fprintf(stderr, "fake proxy: cannot listen on %s port %s: %s\n", host, port,
                 std::strerror(errno));
    return 1;
  }
  std::fprintf(log, "listening\n");
  std::fflush(log);
  while (true) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t got = ::read(client, buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string authorization = header_value(request, "authorization");
    std::fprintf(log, "Authorization: %s\n", authorization.c_str());
    std::fflush(log);
    std::string mode = start_mode;
    if (std::ifstream changed{mode_file != nullptr ? mode_file : ""}; changed) {
      changed >> mode;
    }
    int status = 200;
    if (mode == "never") {
      status = 503;
    } else if (mode == "key" && authorization != bearer) {
      status = 401;
    }
    const std::string body = status == 200 ? R"({"data":[{"id":"glm-5.2"}]})" : "no";
    const std::string reply =
        "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Refused") +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    (void)::write(client, reply.data(), reply.size());
    ::close(client);
  }
}
