#include "launcher/output_lines.h"

#include "text/unicode_text.h"

namespace quenbrix::launcher {

void OutputLines::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      pending_.append(bytes);
      return;
    }
    pending_.append(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    if (pending_.ends_with('\r')) {
      pending_.pop_back();
    }
    deliver_line(pending_);
    pending_.clear();
  }
}

void OutputLines::finish() {
  if (!pending_.empty()) {
    deliver_line(pending_);
  }
  pending_.clear();
}

void OutputLines::deliver_line(std::string_view line) {
  if (!text::is_valid_utf8(line)) {
    // One path in a foreign encoding must not hide the lines that say how the run ended.
    deliver_(text::decode_utf8_lossy(line));
    return;
  }
  deliver_(line);
}

OutputLines::Deliver send_lines_to(ChannelPtr channel) {
  return [channel = std::move(channel)](std::string_view line) {
    try {
      (void)channel->send(json::OrderedJson(std::string(line)));
    } catch (...) {
      // The installer goes on whether or not anyone still listens.
    }
  };
}

} // namespace quenbrix::launcher
