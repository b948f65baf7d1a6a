#pragma once

#include <memory>

#include "json/decoder.h"

namespace quenbrix {

// The back end's end of a per-call channel to the page. Messages reach the page in the
// order they were sent, and all of them before the answer of the command that sent them.
// Safe to use from any thread.
class Channel {
public:
  virtual ~Channel() = default;
  // False when the message can no longer be delivered (the page has gone).
  virtual bool send(const json::OrderedJson& message) = 0;
};

using ChannelPtr = std::shared_ptr<Channel>;

} // namespace quenbrix
