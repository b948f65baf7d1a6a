#include "shell/page_outbox.h"

#include <utility>

#include "shell/delivery_strings.h"
#include "json/json_writer.h"

namespace quenbrix {

namespace {

class BridgeChannel final : public Channel {
public:
  BridgeChannel(std::shared_ptr<PageOutbox> outbox, std::uint64_t generation,
                std::uint64_t callback)
      : outbox_(std::move(outbox)), generation_(generation), callback_(callback) {}

  // Released by the command: the page learns how many messages there were.
  ~BridgeChannel() override {
    std::lock_guard guard(mutex_);
    outbox_->post(generation_, callback_,
                  "{\"index\":" + std::to_string(next_index_) + ",\"end\":true}");
  }

  bool send(const json::OrderedJson& message) override {
    // The index is taken under the same lock as the post, so indices follow queue order
    // even when several threads send.
    std::lock_guard guard(mutex_);
    std::string event = "{\"index\":" + std::to_string(next_index_) + ",\"message\":";
    json::append_compact(event, message);
    event += '}';
    if (!outbox_->post(generation_, callback_, std::move(event))) {
      return false;
    }
    ++next_index_;
    return true;
  }

private:
  std::shared_ptr<PageOutbox> outbox_;
  const std::uint64_t generation_;
  const std::uint64_t callback_;
  std::mutex mutex_;
  std::uint64_t next_index_ = 0;
};

} // namespace

PageOutbox::PageOutbox(WebEngine& engine)
    : engine_(engine), main_thread_(std::this_thread::get_id()) {}

bool PageOutbox::post(std::uint64_t generation, std::uint64_t callback, std::string payload) {
  // Made ready for the script here, on the sending thread: the main loop only joins the
  // pieces of a batch, which for a 60 MB answer kept it from the window for less time.
  std::vector<DeliveryPiece> pieces;
  const bool in_pieces = payload.size() > kLongestWhole;
  if (in_pieces) {
    pieces = delivery_pieces(callback, payload, kPieceSize);
  } else {
    pieces.push_back({delivery_item(callback, payload), PieceEnd::delivery});
  }
  payload = std::string();
  std::unique_lock lock(mutex_);
  if (std::this_thread::get_id() != main_thread_) {
    room_.wait(lock,
               [&] { return closed_ || generation != generation_ || queue_.size() < kMaxQueued; });
  }
  if (closed_ || generation != generation_) {
    return false;
  }
  if (!in_pieces) {
    queue_.push_back({generation, std::move(pieces.front().text)});
  } else {
    const std::uint64_t sequence = ++sequences_;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      queue_.push_back({generation, std::move(pieces[i].text), sequence, i, pieces[i].end});
    }
  }
  if (!drain_scheduled_ && !in_flight_) {
    schedule_drain();
  }
  return true;
}

void PageOutbox::schedule_drain() {
  drain_scheduled_ = true;
  engine_.dispatch([self = shared_from_this()] { self->drain(); });
}

std::uint64_t PageOutbox::generation() const {
  std::lock_guard guard(mutex_);
  return generation_;
}

void PageOutbox::next_generation() {
  {
    std::lock_guard guard(mutex_);
    ++generation_;
    // A batch sent to the old page may never be reported as run.
    in_flight_ = false;
    if (!queue_.empty() && !drain_scheduled_ && !closed_) {
      schedule_drain();
    }
  }
  room_.notify_all();
}

void PageOutbox::close() {
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
    queue_.clear();
  }
  room_.notify_all();
}

void PageOutbox::drain() {
  std::vector<std::string> batch;
  std::size_t batch_bytes = 0;
  std::vector<Delivery> pieces;
  {
    std::lock_guard guard(mutex_);
    drain_scheduled_ = false;
    if (closed_ || in_flight_) {
      return;
    }
    // A batch bounded in count and length, or pieces of a long delivery (as many as fit that
    // length: a long string's last piece and the next one's first go in one script); the rest
    // follows once the page has run it, after whatever else the main loop has to do.
    while (!queue_.empty() && batch.size() < kMaxBatch) {
      Delivery& delivery = queue_.front();
      if (delivery.generation != generation_) {
        queue_.pop_front();
        continue;
      }
      if (!batch.empty() && delivery.sequence != 0) {
        break;
      }
      if (batch_bytes > 0 && batch_bytes + delivery.item.size() > kLongestWhole) {
        break;
      }
      batch_bytes += delivery.item.size();
      if (delivery.sequence != 0) {
        pieces.push_back(std::move(delivery));
        queue_.pop_front();
        continue;
      }
      if (!pieces.empty()) {
        break;
      }
      batch.push_back(std::move(delivery.item));
      queue_.pop_front();
    }
    in_flight_ = !batch.empty() || !pieces.empty();
  }
  room_.notify_all();
  auto done = [self = shared_from_this()] { self->delivered(); };
  if (!pieces.empty()) {
    std::string script;
    for (Delivery& piece : pieces) {
      append_script_of_piece(script, piece.sequence, piece.index,
                             {std::move(piece.item), piece.end});
    }
    engine_.eval(script, std::move(done));
  } else if (!batch.empty()) {
    engine_.eval(script_of_items(batch), std::move(done));
  }
}

void PageOutbox::delivered() {
  std::lock_guard guard(mutex_);
  in_flight_ = false;
  if (!queue_.empty() && !drain_scheduled_ && !closed_) {
    schedule_drain();
  }
}

ChannelPtr open_page_channel(std::shared_ptr<PageOutbox> outbox, std::uint64_t generation,
                             std::uint64_t callback) {
  return std::make_shared<BridgeChannel>(std::move(outbox), generation, callback);
}

std::string answer_text(bool resolved, const json::Outgoing& value) {
  std::string answer = resolved ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
  value.append_compact(answer);
  answer += '}';
  return answer;
}

std::string delivery_item(std::uint64_t callback, std::string_view payload) {
  std::string item;
  item.reserve(payload.size() + payload.size() / 8 + 24);
  item += '[';
  item += std::to_string(callback);
  item += ',';
  append_script_quoted(item, payload, Backslashes::characters);
  item += ']';
  return item;
}

// The batch goes as one string for JSON.parse: the script engine reads a long string far
// faster than the same data as an object literal (a 1 MB list took 70 ms more that way).
std::string script_of_items(const std::vector<std::string>& items) {
  const std::string receiver(kPageReceiver);
  std::size_t size = 2 * receiver.size() + 64;
  for (const std::string& item : items) {
    size += item.size() + 1;
  }
  std::string script;
  script.reserve(size);
  script +=
      "typeof window." + receiver + " === \"function\" && window." + receiver + "(JSON.parse('[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      script += ',';
    }
    script += items[i];
  }
  script += "]'));";
  return script;
}

std::vector<DeliveryPiece> delivery_pieces(std::uint64_t callback, std::string_view payload,
                                           std::size_t piece_size) {
  std::vector<DeliveryPiece> pieces;
  const std::vector<StringToken> strings = long_string_values(payload, kLongDeliveryString);
  std::string rest = "[[";
  for (std::size_t i = 0; i < strings.size(); ++i) {
    rest += i == 0 ? "" : ",";
    rest += strings[i].place;
  }
  rest += "],[[" + std::to_string(callback) + ',';
  std::size_t copied = 0;
  for (const StringToken& string : strings) {
    std::vector<std::string> parts =
        script_pieces(payload.substr(string.begin + 1, string.end - string.begin - 2), piece_size,
                      Backslashes::escapes);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      pieces.push_back(
          {std::move(parts[i]), i + 1 == parts.size() ? PieceEnd::string : PieceEnd::more});
    }
    rest.append(payload.substr(copied, string.begin - copied));
    rest += "null";
    copied = string.end;
  }
  rest.append(payload.substr(copied));
  rest += "]]]";
  std::vector<std::string> parts = script_pieces(rest, piece_size, Backslashes::characters);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    pieces.push_back(
        {std::move(parts[i]), i + 1 == parts.size() ? PieceEnd::delivery : PieceEnd::more});
  }
  return pieces;
}

void append_script_of_piece(std::string& script, std::uint64_t sequence, std::size_t index,
                            const DeliveryPiece& piece) {
  const std::string_view receiver = kPieceReceiver;
  script.reserve(script.size() + piece.text.size() + 2 * receiver.size() + 80);
  script += "typeof window.";
  script += receiver;
  script += " === \"function\" && window.";
  script += receiver;
  script += "(" + std::to_string(sequence) + "," + std::to_string(index) + ",'";
  script += piece.text;
  script += "'," + std::to_string(static_cast<int>(piece.end)) + ");";
}

std::string script_of_piece(std::uint64_t sequence, std::size_t index, const DeliveryPiece& piece) {
  std::string script;
  append_script_of_piece(script, sequence, index, piece);
  return script;
}

std::string delivery_script(const std::vector<std::pair<std::uint64_t, std::string>>& batch) {
  std::vector<std::string> items;
  items.reserve(batch.size());
  for (const auto& [callback, payload] : batch) {
    items.push_back(delivery_item(callback, payload));
  }
  return script_of_items(items);
}

} // namespace quenbrix
