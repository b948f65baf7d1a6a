/*
 * Pumps a response body through a StreamFramer until the body ends, an error breaks it off, the
 * caller cancels or the framer says stop.
 */
#include "glm/stream_body.h"

namespace quenbrix::glm {

net::HttpResult<StreamEnd> read_event_stream(net::HttpResponse& response, const CancelFlag& cancel,
                                             const StreamFramer::ChunkStep& on_chunk) {
  StreamFramer framer;
  return read_event_stream(response, cancel, framer, on_chunk);
}

net::HttpResult<StreamEnd> read_event_stream(net::HttpResponse& response, const CancelFlag& cancel,
                                             StreamFramer& framer,
                                             const StreamFramer::ChunkStep& on_chunk) {
  while (true) {
    auto piece = response.next_chunk();
    // Tested before the error, so a read that fails once the flag is up is reported as cancelled
    // and not as a broken connection.
    if (is_cancelled(cancel)) {
      return StreamEnd::cancelled;
    }
    if (!piece) {
      return piece.error();
    }
    if (!piece.value()) {
      return StreamEnd::finished;
    }
    if (framer.feed(*piece.value(), on_chunk) == ReadStep::stop) {
      return StreamEnd::stopped;
    }
  }
}

} // namespace quenbrix::glm
