#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/channel.h"

// One output stream of the installer, cut into the lines that reach the page.
namespace quenbrix::launcher {

// Cuts a byte stream into lines: a line ends at a line feed, which is dropped with one
// carriage return before it; a last line without a line feed is still a line. In a line
// that is not valid UTF-8 each bad sequence becomes U+FFFD; the lines after it still come.
class OutputLines {
public:
  using Deliver = std::function<void(std::string_view line)>;

  explicit OutputLines(Deliver deliver) : deliver_(std::move(deliver)) {}

  // The next bytes of the stream, cut anywhere.
  void feed(std::string_view bytes);
  // The stream has ended.
  void finish();

private:
  void deliver_line(std::string_view line);

  Deliver deliver_;
  std::string pending_;
};

// Sends each line on the channel as a JSON string; a refused or failing send is ignored.
OutputLines::Deliver send_lines_to(ChannelPtr channel);

} // namespace quenbrix::launcher
