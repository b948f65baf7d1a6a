#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/app_handle.h"
#include "host/channel.h"
#include "json/decoder.h"
#include "json/json_writer.h"

namespace quenbrix {

// One call as the shell delivers it.
struct CommandCall {
  std::string name;
  json::Json args = json::Json::object();
  // The page sent raw bytes instead of an argument object.
  bool bytes_payload = false;
  std::shared_ptr<AppHandle> app;
  // Opens the page's channel with this callback id; called while the arguments are read.
  std::function<ChannelPtr(std::uint64_t callback_id)> open_channel;
  // Answers the call once, from any thread: resolved with the value, or rejected with it.
  std::function<void(bool resolved, const json::Outgoing& value)> answer;
};

// Takes the call and answers it exactly once when the name is a served command; false
// (nothing answered) otherwise, and the shell rejects it with `command_not_found_text`.
using DispatchCommand = std::function<bool(CommandCall)>;

// The text the shell rejects an unknown command with.
inline std::string command_not_found_text(const std::string& name) {
  return "Command " + name + " not found";
}

} // namespace quenbrix
