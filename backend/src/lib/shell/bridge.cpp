#include "shell/bridge.h"

#include <algorithm>

#include "shell/opener_scope.h"
#include "text/hex_digits.h"
#include "json/depth_limit.h"
#include "json/json_writer.h"

namespace quenbrix {

namespace {

// The page side: callbacks by number, invoke on top of them, and the opener's handling of
// links meant for a new window. Kept out of every frame but the top one.
constexpr std::string_view kPageScript = R"JS((() => {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__QUENBRIX__")) {
    return;
  }
  const post = @POST@;
  const callbacks = new Map();
  let next_id = 1;

  const transformCallback = (fn, once = false) => {
    const id = next_id++;
    callbacks.set(id, { fn, once: Boolean(once) });
    return id;
  };
  const unregisterCallback = (id) => {
    callbacks.delete(id);
  };
  const receive = (batch) => {
    for (const [id, payload] of batch) {
      const entry = callbacks.get(id);
      if (entry === undefined) {
        continue;
      }
      if (entry.once) {
        callbacks.delete(id);
      }
      try {
        entry.fn(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };
  const invoke = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const callback = transformCallback(
        (answer) => (answer.ok ? resolve(answer.value) : reject(answer.value)),
        true,
      );
      const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      let text;
      try {
        text = JSON.stringify({ cmd: String(cmd), callback, bytes, args: bytes ? null : args });
      } catch (error) {
        unregisterCallback(callback);
        reject(String(error));
        return;
      }
      post(text);
    });

  Object.defineProperty(window, "__QUENBRIX__", {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback }),
  });
  Object.defineProperty(window, "@RECEIVER@", { value: receive });

  // A link meant for a new window, or clicked with Ctrl or Shift, opens in the browser.
  const opened_schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0) {
      return;
    }
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (link === null) {
      return;
    }
    const new_window = link.target === "_blank" || event.ctrlKey || event.shiftKey;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch {
      return;
    }
    if (!new_window || !opened_schemes.includes(url.protocol)) {
      return;
    }
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch((error) => console.error(error));
  });
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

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

const json::Json& member(const json::Json& object, const char* key) {
  static const json::Json absent;
  if (!object.is_object()) {
    return absent;
  }
  const auto found = object.find(key);
  return found == object.end() ? absent : *found;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

Result<std::string> required_string(const json::Json& args, const char* key,
                                    std::string_view command) {
  const json::Json& value = member(args, key);
  if (value.is_null()) {
    return fail(invalid_args(key, command,
                             "command " + std::string(command) + " missing required key " + key));
  }
  Result<std::string> text = json::read_value<std::string>(value);
  if (!text) {
    return fail(invalid_args(key, command, text.error()));
  }
  return text;
}

// The code unit of a \uXXXX escape starting at `at`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
    return -1;
  }
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = quenbrix::text::hex_digit_value(text[i]);
    if (digit < 0) {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

} // namespace

std::string bridge_page_script(std::string_view post) {
  std::string script(kPageScript);
  replace_all(script, "@POST@", post);
  replace_all(script, "@RECEIVER@", kPageReceiver);
  return script;
}

std::string replace_lone_surrogate_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    const int unit = escaped_unit(text, i);
    if (unit < 0) {
      // Any other escape: copy it whole so an escaped backslash is not taken for one.
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    const int following = high ? escaped_unit(text, i + 6) : -1;
    if (high && following >= 0xDC00 && following <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 11;
    } else if (high || low) {
      out.append("\\ufffd");
      i += 5;
    } else {
      out.append(text.substr(i, 6));
      i += 5;
    }
  }
  return out;
}

PageOutbox::PageOutbox(WebEngine& engine)
    : engine_(engine), main_thread_(std::this_thread::get_id()) {}

bool PageOutbox::post(std::uint64_t generation, std::uint64_t callback, std::string payload) {
  // Made ready for the script here, on the sending thread: the main loop only joins the
  // pieces of a batch, which for a 60 MB answer kept it from the window for less time.
  std::string item = delivery_item(callback, payload);
  payload = std::string();
  std::unique_lock lock(mutex_);
  if (std::this_thread::get_id() != main_thread_) {
    room_.wait(lock,
               [&] { return closed_ || generation != generation_ || queue_.size() < kMaxQueued; });
  }
  if (closed_ || generation != generation_) {
    return false;
  }
  queue_.push_back({generation, std::move(item)});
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
  {
    std::lock_guard guard(mutex_);
    drain_scheduled_ = false;
    if (closed_ || in_flight_) {
      return;
    }
    // A bounded batch; the rest follows once the page has run this one, after whatever
    // else the main loop has to do.
    while (!queue_.empty() && batch.size() < kMaxBatch) {
      Delivery& delivery = queue_.front();
      if (delivery.generation == generation_) {
        batch.push_back(std::move(delivery.item));
      }
      queue_.pop_front();
    }
    in_flight_ = !batch.empty();
  }
  room_.notify_all();
  if (!batch.empty()) {
    engine_.eval(script_of_items(batch), [self = shared_from_this()] { self->delivered(); });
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

namespace {

// Appends `text` as the inside of a single-quoted script string.
void append_script_quoted(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool separator = c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                           (text[i + 2] == '\xA8' || text[i + 2] == '\xA9');
    if (c != '\\' && c != '\'' && !separator) {
      continue;
    }
    out.append(text.data() + run, i - run);
    if (separator) {
      // Line and paragraph separators ended script lines in older engines.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back('\\');
      out.push_back(c);
    }
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

} // namespace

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
  append_script_quoted(item, payload);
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

std::string delivery_script(const std::vector<std::pair<std::uint64_t, std::string>>& batch) {
  std::vector<std::string> items;
  items.reserve(batch.size());
  for (const auto& [callback, payload] : batch) {
    items.push_back(delivery_item(callback, payload));
  }
  return script_of_items(items);
}

Bridge::Bridge(WebEngine& engine, DispatchCommand dispatch, ShellPlugins& plugins,
               std::shared_ptr<AppHandle> app, const AppManifest& manifest, std::string app_origin)
    : engine_(engine), dispatch_(std::move(dispatch)), plugins_(plugins), app_(std::move(app)),
      manifest_(manifest), app_origin_(std::move(app_origin)),
      outbox_(std::make_shared<PageOutbox>(engine)) {}

void Bridge::install(std::string_view post) {
  engine_.init(bridge_page_script(post));
}

void Bridge::receive(std::string_view text, const CallSource& source) {
  if (!source.top_frame || source.origin != app_origin_) {
    return;
  }
  const std::string repaired = replace_lone_surrogate_escapes(text);
  std::optional<json::Json> message = json::parse_json(repaired);
  // A call nested too deep is read only as far as its name and callback, to refuse it.
  const bool too_deep = !message && json::nests_too_deep(repaired);
  if (too_deep) {
    message = json::parse_json_outline(repaired);
  }
  if (!message) {
    return;
  }
  const json::Json& name = member(*message, "cmd");
  const json::Json& callback = member(*message, "callback");
  if (!name.is_string() || !callback.is_number_unsigned()) {
    return;
  }
  const std::uint64_t generation = outbox_->generation();
  const Reply reply = [outbox = outbox_, generation, id = callback.get<std::uint64_t>()](
                          bool resolved, const json::Outgoing& value) {
    // Written here, on the answering thread, without a copy of the value.
    outbox->post(generation, id, answer_text(resolved, value));
  };
  const std::string command = name.get<std::string>();
  if (too_deep) {
    reply(false,
          json::OrderedJson("invalid args for command `" + command + "`: they nest deeper than " +
                            std::to_string(json::max_json_depth) + " levels"));
    return;
  }
  const json::Json& args = member(*message, "args");
  if (command.rfind("plugin:", 0) == 0) {
    serve_plugin(command, args, reply);
    return;
  }
  CommandCall call;
  call.name = command;
  call.args = args.is_null() ? json::Json::object() : args;
  call.bytes_payload = member(*message, "bytes") == true;
  call.app = app_;
  call.open_channel = [outbox = outbox_, generation](std::uint64_t channel_callback) {
    return open_page_channel(outbox, generation, channel_callback);
  };
  call.answer = reply;
  if (!dispatch_(std::move(call))) {
    reply(false, json::OrderedJson(command_not_found_text(command)));
  }
}

void Bridge::serve_plugin(const std::string& name, const json::Json& args, const Reply& reply) {
  const std::size_t bar = name.find('|');
  const std::string plugin = name.substr(7, bar == std::string::npos ? bar : bar - 7);
  const std::string command = bar == std::string::npos ? "" : name.substr(bar + 1);
  if (plugin != "dialog" && plugin != "opener") {
    reply(false, json::OrderedJson(command_not_found_text(name)));
    return;
  }
  const std::vector<std::string>& grants = manifest_.granted_plugin_commands;
  if (std::find(grants.begin(), grants.end(), name) == grants.end()) {
    reply(false, json::OrderedJson("Command " + name + " not allowed"));
    return;
  }
  if (plugin == "dialog") {
    serve_dialog(command, args, reply);
  } else {
    serve_opener(command, args, reply);
  }
}

void Bridge::serve_dialog(const std::string& command, const json::Json& args, const Reply& reply) {
  const auto reject = [&reply](const std::string& text) { reply(false, json::OrderedJson(text)); };
  if (command == "message") {
    Result<MessageDialog> dialog = read_message_request(args);
    if (!dialog) {
      return reject(dialog.error());
    }
    plugins_.show_message(*dialog,
                          [reply](std::string label) { reply(true, json::OrderedJson(label)); });
  } else if (command == "open") {
    Result<OpenDialogOptions> options = read_open_request(args);
    if (!options) {
      return reject(options.error());
    }
    plugins_.show_open(*options,
                       [reply, multiple = options->multiple](std::vector<std::string> paths) {
                         if (paths.empty()) {
                           reply(true, json::OrderedJson(nullptr));
                         } else if (multiple) {
                           reply(true, json::OrderedJson(paths));
                         } else {
                           reply(true, json::OrderedJson(paths.front()));
                         }
                       });
  } else if (command == "save") {
    Result<SaveDialogOptions> options = read_save_request(args);
    if (!options) {
      return reject(options.error());
    }
    plugins_.show_save(*options, [reply](std::optional<std::string> path) {
      reply(true, path ? json::OrderedJson(*path) : json::OrderedJson(nullptr));
    });
  }
}

void Bridge::serve_opener(const std::string& command, const json::Json& args, const Reply& reply) {
  const auto reject = [&reply](const std::string& text) { reply(false, json::OrderedJson(text)); };
  if (command == "open_url") {
    Result<std::string> url = required_string(args, "url", command);
    if (!url) {
      return reject(url.error());
    }
    // The page never names a program; opening with one is not granted.
    if (!member(args, "with").is_null() || !in_opener_scope(manifest_.opener_scope, *url)) {
      return reject(opener_refusal_text(*url));
    }
    Status opened = plugins_.open_url(*url);
    return opened ? reply(true, json::OrderedJson(nullptr)) : reject(opened.error());
  }
  if (command == "reveal_item_in_dir") {
    std::string path;
    if (const json::Json& paths = member(args, "paths"); paths.is_array()) {
      if (paths.empty() || !paths.front().is_string()) {
        return reject(invalid_args("paths", command, "expected a list of paths"));
      }
      path = paths.front().get<std::string>();
    } else {
      Result<std::string> single = required_string(args, "path", command);
      if (!single) {
        return reject(single.error());
      }
      path = *single;
    }
    plugins_.reveal_item_in_dir(path, [reply](Status shown) {
      if (shown) {
        reply(true, json::OrderedJson(nullptr));
      } else {
        reply(false, json::OrderedJson(shown.error()));
      }
    });
  }
}

} // namespace quenbrix
