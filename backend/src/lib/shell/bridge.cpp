/*
 * Turns the texts the page posts into served calls. receive joins the pieces and gathers the
 * strings sent apart, read_call parses the result, and serve hands it to a plugin or to the
 * program's own dispatcher. The bridge's state belongs to the main thread; a long call is only
 * parsed elsewhere and comes back through the engine to be served. Answers go through an outbox
 * shared with the reply functions, each marked with the page generation that made the call.
 */
#include "shell/bridge.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "shell/call_strings.h"
#include "shell/opener_scope.h"
#include "text/hex_digits.h"
#include "json/depth_limit.h"
#include "json/json_writer.h"

namespace quenbrix {

namespace {

// A missing key, or a value that is no object, gives a reference to one shared null, so callers
// can test the result without a check first. Missing and explicit null therefore look the same.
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

// Null counts as missing and gets its own message; a value of another type is refused with the
// reader's error.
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
  // `at` may lie at or past the end, as when a high surrogate is the last thing in the text, so
  // the length is tested before any character is read.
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

std::string replace_lone_surrogate_escapes(std::string_view text) {
  std::string out;
  // The output is as long as the input, since a replaced escape and its replacement are both six
  // characters.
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
      // One less than the twelve characters copied, as the loop adds the last step; the same goes
      // for the 5 below.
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

// The engine, the plugins and the manifest are held by reference and must outlive the bridge. The
// outbox is shared instead, because reply functions hold it and may be called after the bridge is
// gone.
Bridge::Bridge(WebEngine& engine, DispatchCommand dispatch, ShellPlugins& plugins,
               std::shared_ptr<AppHandle> app, const AppManifest& manifest, std::string app_origin)
    : engine_(engine), dispatch_(std::move(dispatch)), plugins_(plugins), app_(std::move(app)),
      manifest_(manifest), app_origin_(std::move(app_origin)),
      outbox_(std::make_shared<PageOutbox>(engine)) {}

void Bridge::install(std::string_view post) {
  engine_.init(bridge_page_script(post));
}

void Bridge::receive(std::string text, const CallSource& source) {
  // This comes before any state is touched, so a frame's text cannot disturb a call the page is
  // still sending in pieces.
  if (!source.top_frame || source.origin != app_origin_) {
    return;
  }
  const char mark = text.empty() ? '\0' : text[0];
  if (mark == kFirstCallPiece) {
    // Copies from position 1 to leave the mark out. A first piece replaces whatever an unfinished
    // call had gathered.
    call_pieces_.emplace(text, 1);
    return;
  }
  if (mark == kNextCallPiece || mark == kLastCallPiece) {
    // Its start went to the page this one replaced: never served.
    if (!call_pieces_) {
      return;
    }
    call_pieces_->append(text, 1);
    if (mark == kNextCallPiece) {
      return;
    }
    // From here the joined text is treated like one that came whole.
    text = std::move(*call_pieces_);
  }
  // A call cut short is never served either.
  call_pieces_.reset();
  // Tested after the joining, because a string longer than one piece arrives in pieces too, with
  // its own mark behind the first piece's mark.
  if (!text.empty() && text[0] == kCallStringMark) {
    text.erase(0, 1);
    call_strings_.push_back(std::move(text));
    return;
  }
  std::vector<std::string> strings = std::move(call_strings_);
  // A moved-from vector has no promised content; clearing it keeps these strings out of the next
  // call.
  call_strings_.clear();
  // The answer goes to the page that called, whenever the call is served.
  const std::uint64_t generation = outbox_->generation();
  // A short call is served at once only while no earlier one is being read. If a call of 300,000
  // bytes has gone to the reader, a 50-byte call after it takes the same road, or it would
  // overtake.
  if (text.size() < kReadApart && reading_ == 0) {
    serve(read_call(text, std::move(strings)), generation);
    return;
  }
  // Text and strings sit behind shared pointers so that copying the job does not copy megabytes.
  // The strings are moved out when it runs, so it can run only once. It holds the bridge weakly,
  // as it may still be queued when the bridge is destroyed.
  auto job = [text = std::make_shared<const std::string>(std::move(text)),
              strings = std::make_shared<std::vector<std::string>>(std::move(strings)), generation,
              alive = std::weak_ptr<Bridge*>(alive_), engine = &engine_] {
    // read_call runs while the inner function is being made, so on the thread that runs the job;
    // only the body, which touches the bridge, runs on the main thread.
    engine->dispatch([read = read_call(*text, std::move(*strings)), generation, alive]() mutable {
      if (const std::shared_ptr<Bridge*> bridge = alive.lock()) {
        --(*bridge)->reading_;
        (*bridge)->serve(std::move(read), generation);
      }
    });
  };
  // Without a thread it is read here, and served in its turn all the same.
  if (!reader_.post(job)) {
    job();
  }
  // Counted whichever way the job ran, since the dispatched task takes one off in both cases.
  ++reading_;
}

// Static because it may run on the reader's thread: it touches no bridge member. Failures are
// stored in the result, not answered here, as serve is what knows the callback.
Bridge::ReadCall Bridge::read_call(const std::string& text, std::vector<std::string> strings) {
  ReadCall read;
  const std::string repaired = replace_lone_surrogate_escapes(text);
  read.message = json::parse_json(repaired);
  // A call nested too deep is read only as far as its name and callback, to refuse it.
  read.too_deep = !read.message && json::nests_too_deep(repaired);
  if (read.too_deep) {
    read.message = json::parse_json_outline(repaired);
  } else if (read.message) {
    if (Status placed = place_call_strings(*read.message, std::move(strings)); !placed) {
      read.unplaced = placed.error();
    }
  }
  return read;
}

void Bridge::serve(ReadCall read, std::uint64_t generation) {
  // Without a readable name and callback number there is nobody to answer, so such a text is
  // dropped silently.
  if (!read.message) {
    return;
  }
  json::Json& message = *read.message;
  const json::Json& name = member(message, "cmd");
  const json::Json& callback = member(message, "callback");
  if (!name.is_string() || !callback.is_number_unsigned()) {
    return;
  }
  // Captures the outbox and plain numbers but not the bridge, so a command may keep this and
  // answer later from another thread.
  const Reply reply = [outbox = outbox_, generation, id = callback.get<std::uint64_t>()](
                          bool resolved, const json::Outgoing& value) {
    // Written here, on the answering thread, without a copy of the value.
    outbox->post(generation, id, answer_text(resolved, value));
  };
  const std::string command = name.get<std::string>();
  // Must come before the arguments are used, as an outline does not hold them in full.
  if (read.too_deep) {
    reply(false,
          json::OrderedJson("invalid args for command `" + command + "`: they nest deeper than " +
                            std::to_string(json::max_json_depth) + " levels"));
    return;
  }
  if (read.unplaced) {
    reply(false,
          json::OrderedJson("invalid args for command `" + command + "`: " + *read.unplaced));
    return;
  }
  // Moved, not copied: the arguments of a save can be tens of megabytes.
  json::Json args;
  // `message` is known to be an object here, since a name was found in it.
  if (const auto found = message.find("args"); found != message.end()) {
    args = std::move(*found);
  }
  if (command.rfind("plugin:", 0) == 0) {
    serve_plugin(command, args, reply);
    return;
  }
  CommandCall call;
  call.name = command;
  // Missing or null arguments become an empty object, so a command can look up keys either way.
  call.args = args.is_null() ? json::Json::object() : std::move(args);
  call.bytes_payload = member(message, "bytes") == true;
  call.app = app_;
  call.open_channel = [outbox = outbox_, generation](std::uint64_t channel_callback) {
    return open_page_channel(outbox, generation, channel_callback);
  };
  call.answer = reply;
  // The dispatcher returns false for a name it does not know. The call took a copy of `reply`, so
  // the original can still refuse it.
  if (!dispatch_(std::move(call))) {
    reply(false, json::OrderedJson(command_not_found_text(command)));
  }
}

void Bridge::serve_plugin(const std::string& name, const json::Json& args, const Reply& reply) {
  const std::size_t bar = name.find('|');
  // 7 is the length of "plugin:". In "plugin:dialog|open" the bar is at 13, so 6 characters give
  // "dialog" and the rest "open". Without a bar, all that follows the prefix is the plugin and the
  // command is empty.
  const std::string plugin = name.substr(7, bar == std::string::npos ? bar : bar - 7);
  const std::string command = bar == std::string::npos ? "" : name.substr(bar + 1);
  if (plugin != "dialog" && plugin != "opener") {
    reply(false, json::OrderedJson(command_not_found_text(name)));
    return;
  }
  const std::vector<std::string>& grants = manifest_.granted_plugin_commands;
  // The handlers below answer only the names they have a branch for, so a command newly granted in
  // the manifest needs its branch there too.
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
  // Holds `reply` by reference, which is fine only because it is used before this method returns;
  // the functions given to the plugins copy it, as they may run later.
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
                         // No path resolves to null. With `multiple` even a single choice comes as
                         // a list; otherwise the page gets a bare string.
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
    // A list wins over `path`, and its first entry is the one shown. When `paths` is missing or no
    // list, `path` is required.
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
