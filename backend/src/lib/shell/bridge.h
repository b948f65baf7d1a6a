#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_call.h"
#include "runtime/serial_worker.h"
#include "shell/app_manifest.h"
#include "shell/page_outbox.h"
#include "shell/shell_plugins.h"
#include "shell/web_engine.h"

// The command bridge between the page and the back end. The page's script calls
// window.__QUENBRIX__.invoke(cmd, args); the shell hands each call here, on the main thread,
// with where it came from. Answers and channel messages go back through one queue that is
// drained on the main thread, so everything a command sends reaches the page in the order
// it was sent, its channel messages before its answer.
namespace quenbrix {

// The page-side bridge, run in the app's top-level page before its own script. `post` is a
// script expression of a function that carries one call text to the shell.
std::string bridge_page_script(std::string_view post);

// The page sends a call longer than this many UTF-16 units a piece per task, each piece's text
// led by a mark that no call's JSON text begins with: the first, the next ones, the last.
inline constexpr std::size_t kCallPieceLength = 1 << 20;
inline constexpr char kFirstCallPiece = '\x01';
inline constexpr char kNextCallPiece = '\x02';
inline constexpr char kLastCallPiece = '\x03';

// What the shell knows about the sender of a call.
struct CallSource {
  std::string origin;     // scheme://host[:port] of the sending document
  bool top_frame = false; // sent by the top-level document, not a frame inside it
};

class Bridge {
public:
  Bridge(WebEngine& engine, DispatchCommand dispatch, ShellPlugins& plugins,
         std::shared_ptr<AppHandle> app, const AppManifest& manifest, std::string app_origin);

  // Installs the page-side bridge; before the first page loads.
  void install(std::string_view post);
  // One call text from the page, on the main thread. Calls from anything but the app's own
  // top-level page are dropped unanswered. A long one is read on a thread of its own (a
  // 60 MB save read here held the window for most of a second), and the calls after it wait
  // for it: calls are served in the order they came. A text led by `kCallStringMark` is a
  // long string of the call that comes next.
  void receive(std::string text, const CallSource& source);
  void page_changed() {
    outbox_->next_generation();
    call_pieces_.reset();
    call_strings_.clear();
  }
  void close() { outbox_->close(); }

  const std::string& app_origin() const { return app_origin_; }

  // A call text at least this long is read apart from the main thread.
  static constexpr std::size_t kReadApart = 256 * 1024;

private:
  using Reply = std::function<void(bool resolved, const json::Outgoing& value)>;
  // A call text as read: its message (or its outline, when it nests too deep), if any.
  struct ReadCall {
    std::optional<json::Json> message;
    bool too_deep = false;
    // Why the strings sent apart could not be placed; then the call is refused.
    std::optional<std::string> unplaced;
  };
  static ReadCall read_call(const std::string& text, std::vector<std::string> strings);
  // Serves a call that came from the page of `generation`.
  void serve(ReadCall read, std::uint64_t generation);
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
  // The pieces so far of a long call, while one is coming.
  std::optional<std::string> call_pieces_;
  // The long strings sent so far for the call that comes after them.
  std::vector<std::string> call_strings_;
  // Long calls read apart and not served yet; only the main thread counts them.
  std::size_t reading_ = 0;
  // What a read call finds to serve it on the main thread, while the bridge lives.
  std::shared_ptr<Bridge*> alive_ = std::make_shared<Bridge*>(this);
  SerialWorker reader_;
};

// JSON.stringify writes a lone UTF-16 surrogate as a \uD8xx escape, which is no Unicode
// text; such escapes become U+FFFD so the call can still be read.
std::string replace_lone_surrogate_escapes(std::string_view json_text);

} // namespace quenbrix
