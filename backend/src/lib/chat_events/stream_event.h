#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/channel.h"
#include "json/decoder.h"

// The messages of a chat turn on the page's channel.
namespace quenbrix::chat {

struct StreamEvent {
  enum class Kind { Token, Status, Model, Usage, Done, Error };

  Kind kind = Kind::Done;
  std::string text;         // Token, Status, Model, Error
  std::uint64_t tokens = 0; // Usage

  static StreamEvent token(std::string piece) { return {Kind::Token, std::move(piece), 0}; }
  static StreamEvent status(std::string line) { return {Kind::Status, std::move(line), 0}; }
  static StreamEvent model(std::string label) { return {Kind::Model, std::move(label), 0}; }
  static StreamEvent usage(std::uint64_t tokens) { return {Kind::Usage, {}, tokens}; }
  static StreamEvent done() { return {Kind::Done, {}, 0}; }
  static StreamEvent error(std::string text) { return {Kind::Error, std::move(text), 0}; }
};

std::string_view kind_name(StreamEvent::Kind kind);

// {"type": variant, "data": payload}; "type" first, and no "data" at all for Done.
json::OrderedJson to_json(const StreamEvent& event);

// Hands the event to the channel. An event that cannot be delivered is dropped: the turn goes
// on as if it had been sent. Gives whether the channel took it.
bool send_event(Channel* channel, const StreamEvent& event);
inline bool send_event(const ChannelPtr& channel, const StreamEvent& event) {
  return send_event(channel.get(), event);
}

} // namespace quenbrix::chat
