/*
 * Turns a chat event into the JSON message the page receives and hands it to the channel, where a
 * missing channel and a throwing one both count as not delivered.
 */
#include "chat_events/stream_event.h"

namespace quenbrix::chat {

std::string_view kind_name(StreamEvent::Kind kind) {
  switch (kind) {
  case StreamEvent::Kind::Token:
    return "Token";
  case StreamEvent::Kind::Status:
    return "Status";
  case StreamEvent::Kind::Model:
    return "Model";
  case StreamEvent::Kind::Usage:
    return "Usage";
  case StreamEvent::Kind::Done:
    return "Done";
  case StreamEvent::Kind::Error:
    return "Error";
  }
  // Reached only by a value outside the enum; the switch covers the named kinds.
  return "Done";
}

json::OrderedJson to_json(const StreamEvent& event) {
  json::OrderedJson message = json::OrderedJson::object();
  message["type"] = std::string(kind_name(event.kind));
  switch (event.kind) {
  case StreamEvent::Kind::Done:
    break;
  case StreamEvent::Kind::Usage:
    message["data"] = event.tokens;
    break;
  default:
    message["data"] = event.text;
  }
  return message;
}

bool send_event(Channel* channel, const StreamEvent& event) {
  if (channel == nullptr) {
    return false;
  }
  // Building the message is inside the try too, so a failure there also drops the event.
  try {
    return channel->send(to_json(event));
  } catch (const std::exception&) {
    return false;
  }
}

} // namespace quenbrix::chat
