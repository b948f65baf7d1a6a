#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command/command_call.h"
#include "shell/app_manifest.h"
#include "shell/shell_plugins.h"
#include "shell/web_engine.h"

// The command bridge between the page and the back end. The page's script calls
// window.__QUENBRIX__.invoke(cmd, args); the shell hands each call here, on the main thread,
// with where it came from. Answers and channel messages go back through one queue that is
// drained on the main thread, so everything a command sends reaches the page in the order
// it was sent, its channel messages before its answer.
namespace quenbrix {

// The global the delivery scripts call in the page: receives [[callback, payload], ...].
inline constexpr std::string_view kPageReceiver = "__QUENBRIX_RECEIVE__";

// The page-side bridge, run in the app's top-level page before its own script. `post` is a
// script expression of a function that carries one call text to the shell.
std::string bridge_page_script(std::string_view post);

// What the shell knows about the sender of a call.
struct CallSource {
  std::string origin;     // scheme://host[:port] of the sending document
  bool top_frame = false; // sent by the top-level document, not a frame inside it
};

// Calls the page's callbacks, in the order posted, from any thread. One batch at a time is
// on its way to the page, and a worker that sends faster than the page takes in waits
// once `kMaxQueued` deliveries are pending, so a flood neither grows memory without end
// nor keeps the window from other events.
class PageOutbox : public std::enable_shared_from_this<PageOutbox> {
public:
  static constexpr std::size_t kMaxQueued = 20000;
  static constexpr std::size_t kMaxBatch = 2000;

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
    // "[callback,payload]", quoted for the delivery script.
    std::string item;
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

class Bridge {
public:
  Bridge(WebEngine& engine, DispatchCommand dispatch, ShellPlugins& plugins,
         std::shared_ptr<AppHandle> app, const AppManifest& manifest, std::string app_origin);

  // Installs the page-side bridge; before the first page loads.
  void install(std::string_view post);
  // One call text from the page. Calls from anything but the app's own top-level page are
  // dropped unanswered.
  void receive(std::string_view text, const CallSource& source);
  void page_changed() { outbox_->next_generation(); }
  void close() { outbox_->close(); }

  const std::string& app_origin() const { return app_origin_; }

private:
  using Reply = std::function<void(bool resolved, const json::Outgoing& value)>;
  void serve_plugin(const std::string& name, const json::Json& args, const Reply& reply);
  void serve_dialog(const std::string& command, const json::Json& args, const Reply& reply);
  void serve_opener(const std::string& command, const json::Json& args, const Reply& reply);

  WebEngine& engine_;
  const DispatchCommand dispatch_;
  ShellPlugins& plugins_;
  std::shared_ptr<AppHandle> app_;
  const AppManifest& manifest_;
  const std::string app_origin_;
  std::shared_ptr<PageOutbox> outbox_;
};

// JSON.stringify writes a lone UTF-16 surrogate as a \uD8xx escape, which is no Unicode
// text; such escapes become U+FFFD so the call can still be read.
std::string replace_lone_surrogate_escapes(std::string_view json_text);

} // namespace quenbrix
