#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "command/command_call.h"
#include "shell/web_engine.h"

// What goes from the back end to the page: answers and channel messages, as scripts that call
// the page's receivers.
namespace quenbrix {

// The global the delivery scripts call in the page: receives [[callback, payload], ...].
inline constexpr std::string_view kPageReceiver = "__QUENBRIX_RECEIVE__";
// The global that receives a long delivery a piece per script: (sequence, index, text, end).
inline constexpr std::string_view kPieceReceiver = "__QUENBRIX_RECEIVE_PIECE__";

// How a piece of a long delivery ends: more of its part follows, it ends one of the long
// strings sent apart, or it ends the rest of the JSON and so the delivery. The rest reads as
// [places, [[callback, payload]]], null in the payload at the places of the strings.
enum class PieceEnd { more = 0, string = 1, delivery = 2 };
struct DeliveryPiece {
  std::string text; // the inside of a single-quoted script string
  PieceEnd end = PieceEnd::more;
};

// Calls the page's callbacks, in the order posted, from any thread. One batch at a time is
// on its way to the page, and a worker that sends faster than the page takes in waits
// once `kMaxQueued` deliveries are pending, so a flood neither grows memory without end
// nor keeps the window from other events.
class PageOutbox : public std::enable_shared_from_this<PageOutbox> {
public:
  static constexpr std::size_t kMaxQueued = 20000;
  static constexpr std::size_t kMaxBatch = 2000;
  // The page reads one script in one task, and a 60 MB one held the window for half a
  // second: a payload longer than `kLongestWhole` goes in pieces of about `kPieceSize`, and no
  // script (a batch, or pieces that follow each other) grows longer than it. Up to it a
  // payload goes whole: a 1.2 MB list took longer in two pieces, and the frame the page waits
  // after pieces, than in one script.
  static constexpr std::size_t kPieceSize = 1 << 20;
  static constexpr std::size_t kLongestWhole = 2 << 20;

  // Made on the main thread, which never waits in `post`.
  explicit PageOutbox(WebEngine& engine);

  // Queues callback(payload) for the page of `generation`; false when that page is gone. The
  // payload is compact JSON text, written by the thread that sends it.
  bool post(std::uint64_t generation, std::uint64_t callback, std::string payload);
  std::uint64_t generation() const;
  // A new page replaced the old one; what was queued for the old one is dropped.
  void next_generation();
  // The window is gone; nothing is delivered any more.
  void close();

private:
  struct Delivery {
    std::uint64_t generation;
    // "[callback,payload]", quoted for the delivery script; or a piece of a long one.
    std::string item;
    // For a piece: the long delivery's number (never 0), its place in it, how it ends.
    std::uint64_t sequence = 0;
    std::size_t index = 0;
    PieceEnd end = PieceEnd::more;
  };
  void drain();
  void schedule_drain();
  // The page has run the batch on its way; the next may go.
  void delivered();

  WebEngine& engine_;
  const std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Delivery> queue_;
  std::uint64_t generation_ = 1;
  std::uint64_t sequences_ = 0;
  bool drain_scheduled_ = false;
  bool in_flight_ = false;
  bool closed_ = false;
};

// The page's channel with callback id `callback`, on the page of `generation`: messages go
// out as {"index": n, "message": ...} from 0, and releasing it sends {"index": count, "end":
// true}.
ChannelPtr open_page_channel(std::shared_ptr<PageOutbox> outbox, std::uint64_t generation,
                             std::uint64_t callback);

// A command's answer as the page reads it: {"ok": resolved, "value": value}, compact.
std::string answer_text(bool resolved, const json::Outgoing& value);

// The script that hands a batch of deliveries (callback, payload as compact JSON text) to the
// page; and its pieces: one delivery quoted for it, and the script around quoted deliveries.
std::string delivery_script(const std::vector<std::pair<std::uint64_t, std::string>>& batch);
std::string delivery_item(std::uint64_t callback, std::string_view payload);
std::string script_of_items(const std::vector<std::string>& items);
// A delivery cut into quoted pieces of about `piece_size` bytes (never inside a character):
// first its long strings, then the rest of it.
std::vector<DeliveryPiece> delivery_pieces(std::uint64_t callback, std::string_view payload,
                                           std::size_t piece_size);
std::string script_of_piece(std::uint64_t sequence, std::size_t index, const DeliveryPiece& piece);
// The same appended to `script`: pieces that follow each other share one.
void append_script_of_piece(std::string& script, std::uint64_t sequence, std::size_t index,
                            const DeliveryPiece& piece);

} // namespace quenbrix
