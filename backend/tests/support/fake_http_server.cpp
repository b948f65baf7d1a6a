/*
 * Runs a real httplib server on a background thread and answers from scripts. Catch-all routes
 * send requests to State::handle, which records each one, looks up its responder and replays the
 * response whole, in pieces, cut short or not at all. The mutex in State guards the routes, the
 * records, the finished count and the stop flag, and one condition variable announces changes to
 * waiting threads. Destruction raises the stop flag before joining, so that blocked handlers can
 * return.
 */
#include "support/fake_http_server.h"

#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quenbrix::testing {

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
  // The length test must come first, because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

} // namespace

// An absent header and one with an empty value both give an empty string; has_header tells them
// apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_ignoring_case(key, name)) {
      return value;
    }
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& entry) { return same_ignoring_case(entry.first, name); });
}

ScriptedResponse ScriptedResponse::text(int status, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
  ScriptedResponse response;
  response.status = status;
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

// With no pieces, handle falls through to the plain path and sends the empty body.
ScriptedResponse ScriptedResponse::stream(std::vector<std::string> pieces,
                                          std::chrono::milliseconds delay) {
  ScriptedResponse response;
  response.pieces = std::move(pieces);
  response.piece_delay = delay;
  return response;
}

ScriptedResponse ScriptedResponse::never_answer() {
  ScriptedResponse response;
  response.silent = true;
  return response;
}

struct FakeHttpServer::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  // Arrivals, finished answers and stopping share this variable, so notifications go to all
  // waiters and each rechecks its own condition.
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::string, Responder> routes; // "METHOD path"
  std::vector<RecordedRequest> requests;
  std::size_t finished = 0;

  // Sleeps for `duration`, or less when the server stops; false when it stops.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // wait_for returns the value of the predicate, so the negation is true when the full time
    // passed without a stop. A plain sleep would delay the destructor.
    return !changed.wait_for(lock, duration, [&] { return stopping; });
  }

  void wait_until_stopping() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping; });
  }

  // Called from the release callbacks of chunked and cut-short answers. Plain bodies and silent
  // answers do not raise the count, so waiting for them here would time out.
  void mark_finished() {
    std::lock_guard lock(mutex);
    ++finished;
    changed.notify_all();
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    recorded.target = req.target;
    for (const auto& [name, value] : req.headers) {
      // httplib adds these for its own bookkeeping; they were not sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      recorded.headers.emplace_back(name, value);
    }
    recorded.body = req.body;

    Responder responder;
    {
      std::lock_guard lock(mutex);
      // Recorded before the responder runs, so wait_for_requests can return while the answer is
      // still being prepared.
      requests.push_back(recorded);
      changed.notify_all();
      const auto route = routes.find(req.method + " " + req.path);
      if (route != routes.end()) {
        // The responder is copied out and called after the lock is released; it may block, or call
        // on() or requests() on this server, without a deadlock.
        responder = route->second;
      }
    }
    const ScriptedResponse script =
        responder ? responder(recorded) : ScriptedResponse::text(404, "no route");

    if (script.silent) {
      // Holds this connection's thread until the destructor raises the stop flag; the status below
      // only lets the handler end.
      wait_until_stopping();
      res.status = 503;
      return;
    }
    res.status = script.status;
    for (const auto& [name, value] : script.headers) {
      res.set_header(name, value);
    }

    if (!script.pieces.empty()) {
      // The position is shared through a pointer because the provider is stored as a copyable
      // function and called once per piece.
      auto next = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider(
          script.content_type,
          [this, script, next](std::size_t, httplib::DataSink& sink) {
            // With two pieces, the first call writes piece 0 at once, the second pauses, asks
            // before_piece(1) and writes piece 1, and the third ends the body.
            if (*next < script.pieces.size()) {
              if (*next > 0 && script.piece_delay.count() > 0 && !pause(script.piece_delay)) {
                // Returning false drops the connection without the final chunk, so the client sees
                // an incomplete body instead of a normal end.
                return false;
              }
              if (*next > 0 && script.before_piece && !script.before_piece(*next)) {
                return false;
              }
              const std::string& piece = script.pieces[(*next)++];
              return sink.write(piece.data(), piece.size());
            }
            if (script.silent_after_pieces) {
              // Also false: the wait ends only at shutdown, and the body must not look complete
              // then.
              wait_until_stopping();
              return false;
            }
            sink.done();
            return true;
          },
          [this](bool) { mark_finished(); });
      return;
    }
    if (script.close_after_bytes) {
      // A limit above the body's length is capped, which sends the whole body. With 10 bytes and a
      // limit of 4, the header announces 10, the first call writes 4 and the next, at offset 4,
      // gives up.
      const std::size_t sent = std::min(*script.close_after_bytes, script.body.size());
      res.set_content_provider(
          script.body.size(), script.content_type,
          [script, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < sent) {
              return sink.write(script.body.data() + offset, sent - offset);
            }
            return false; // cut the body short: the connection closes
          },
          [this](bool) { mark_finished(); });
      return;
    }
    res.set_content(script.body, script.content_type);
  }
};

FakeHttpServer::FakeHttpServer() : state_(std::make_unique<State>()) {
  State& state = *state_;
  // Keeps an idle client connection from occupying a worker thread for long when the server shuts
  // down.
  state.server.set_keep_alive_timeout(1);
  // Capturing a reference works because State lives on the heap and is destroyed only after the
  // destructor has joined the thread.
  const auto handler = [&state](const httplib::Request& req, httplib::Response& res) {
    state.handle(req, res);
  };
  const std::string any = R"(.*)";
  state.server.Get(any, handler);
  state.server.Post(any, handler);
  state.server.Put(any, handler);
  state.server.Patch(any, handler);
  state.server.Delete(any, handler);
  state.server.Options(any, handler);
  // Binding happens before the thread starts, so the port is known when the constructor returns
  // and a failure is thrown to the caller.
  state.port = state.server.bind_to_any_port("127.0.0.1");
  if (state.port <= 0) {
    throw std::runtime_error("fake HTTP server: could not bind to 127.0.0.1");
  }
  state.thread = std::thread([&state] { state.server.listen_after_bind(); });
  // Already listening after the bind; connections wait in the backlog until the loop runs.
  while (!state.server.is_running()) {
    // Waiting for the loop means that even a server destroyed at once is already running when
    // stop() is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeHttpServer::~FakeHttpServer() {
  {
    // The flag goes up first: handlers in pause or wait_until_stopping would otherwise never
    // return, and the join below would hang.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  state_->server.stop();
  if (state_->thread.joinable()) {
    state_->thread.join();
  }
}

int FakeHttpServer::port() const {
  return state_->port;
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void FakeHttpServer::on(std::string method, std::string path, ScriptedResponse response) {
  // The response is copied into the responder and again for each request, so the same answer can
  // be given repeatedly.
  on(std::move(method), std::move(path),
     Responder([response](const RecordedRequest&) { return response; }));
}

void FakeHttpServer::on(std::string method, std::string path, Responder responder) {
  std::lock_guard lock(state_->mutex);
  // The key has the form "POST /v1/items", exactly as handle builds it, so the method must be in
  // capitals. Routes can be added or replaced while the server runs.
  state_->routes[method + " " + path] = std::move(responder);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The count is a total since construction, not since this call; if it has already been reached,
  // the call returns at once.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

std::size_t FakeHttpServer::finished_responses() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

bool FakeHttpServer::wait_for_finished(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->finished >= count; });
}

int closed_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    throw std::runtime_error("closed_local_port: no socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, and getsockname then writes the chosen one back
  // into address.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("closed_local_port: bind failed");
  }
  // The port is stored in network byte order and must be converted before use in a URL.
  const int port = ntohs(address.sin_port);
  ::close(fd); // never listened: connecting is refused
  return port;
}

} // namespace quenbrix::testing
