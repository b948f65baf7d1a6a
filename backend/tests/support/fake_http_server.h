#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenbrix::testing {

// One request as the fake server saw it.
struct RecordedRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string target; // as sent on the request line, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header (any letter case), or empty.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// What the server answers on one route.
struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "text/plain";
  // Sent whole with a Content-Length, unless `pieces` is used.
  std::string body;
  // When not empty: a chunked body written piece by piece, waiting `piece_delay` before
  // every piece but the first.
  std::vector<std::string> pieces;
  std::chrono::milliseconds piece_delay{0};
  // When set: asked before piece `index` (every one but the first) is written; the piece
  // goes out once it answers true, and the body is cut short when it answers false. Lets a
  // test hold the rest of a body until it has seen what came first.
  std::function<bool(std::size_t index)> before_piece;
  // Accept the request and never answer (until the server is destroyed).
  bool silent = false;
  // After the pieces, keep the connection open and send nothing more.
  bool silent_after_pieces = false;
  // Announce `body` in full with Content-Length but send only this many bytes, then close.
  std::optional<std::size_t> close_after_bytes;

  static ScriptedResponse text(int status, std::string body);
  static ScriptedResponse redirect(int status, std::string location);
  static ScriptedResponse stream(std::vector<std::string> pieces, std::chrono::milliseconds delay);
  static ScriptedResponse never_answer();
};

using Responder = std::function<ScriptedResponse(const RecordedRequest&)>;

// An HTTP server on 127.0.0.1 and a free port, started on construction and stopped on
// destruction. Unscripted routes answer 404 "no route". Every request is recorded.
class FakeHttpServer {
public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:{port}" followed by the path.
  std::string url(std::string_view path = "") const;

  // Scripts the answer to `method` on `path` (exact path, no query); a later call replaces it.
  void on(std::string method, std::string path, ScriptedResponse response);
  void on(std::string method, std::string path, Responder responder);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Number of answers whose body writing has ended (whole, aborted or failed).
  std::size_t finished_responses() const;
  bool wait_for_finished(std::size_t count, std::chrono::milliseconds timeout) const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// A port on 127.0.0.1 where nothing listens (taken from the system, then released).
int closed_local_port();

} // namespace quenbrix::testing
