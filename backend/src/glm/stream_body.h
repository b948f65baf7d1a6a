#pragma once

#include "cancel/cancellations.h"
#include "glm/stream_reader.h"
#include "net/http_client.h"

namespace quenbrix::glm {

// How a streamed body ended when nothing broke it off.
enum class StreamEnd {
  finished,  // the body ended, with or without "[DONE]"
  stopped,   // "[DONE]", or the chunk step said stop
  cancelled, // the cancel flag was seen when a piece arrived
};

// Pulls the body piece by piece through the framer. The cancel flag is looked at whenever a
// piece (or an error) arrives; a piece that finds it set is dropped unread. Gives the error
// that broke the body off otherwise.
net::HttpResult<StreamEnd> read_event_stream(net::HttpResponse& response, const CancelFlag& cancel,
                                             const StreamFramer::ChunkStep& on_chunk);
// The same through the caller's framer, which tells afterwards what it had to drop.
net::HttpResult<StreamEnd> read_event_stream(net::HttpResponse& response, const CancelFlag& cancel,
                                             StreamFramer& framer,
                                             const StreamFramer::ChunkStep& on_chunk);

} // namespace quenbrix::glm
