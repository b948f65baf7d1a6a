/*
 * Holds the script that gives the page its half of the bridge, and fills its placeholders with the
 * constants the shell uses, so both sides agree on marks and lengths. In the page, invoke
 * registers a one-time callback, sends long strings ahead of the call, and passes everything
 * through one ordered queue. Answers and channel messages come back through two receiver
 * functions, one for whole batches and one for pieces, and are handed to callbacks by number.
 * Clicks on links meant for a new window also go through invoke, so the manifest's grants and
 * opener scope apply to them.
 */
#include "shell/bridge.h"
#include "shell/call_strings.h"

#include <string>
#include <string_view>

namespace quenbrix {

namespace {

// The page side: callbacks by number, invoke on top of them, long calls and deliveries in
// pieces, and the opener's handling of links meant for a new window. Kept out of every frame
// but the top one.
constexpr std::string_view kPageScript = R"JS((() => {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__QUENBRIX__")) {
    return;
  }
  const post = @POST@;
  const schedule = setTimeout;
  const frame = requestAnimationFrame;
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
  // A long call goes a piece per task, so posting it does not hold the page for long; the
  // calls after it wait their turn, so the shell still gets every call whole and in order.
  // A piece never ends between the two halves of a character.
  const piece_length = @PIECE_LENGTH@;
  const outgoing = [];
  const send_piece = () => {
    const call = outgoing[0];
    let end = Math.min(call.text.length, call.at + piece_length);
    const code = call.text.charCodeAt(end - 1);
    if (end < call.text.length && code >= 0xd800 && code <= 0xdbff) {
      end -= 1;
    }
    const last = end === call.text.length;
    const mark = String.fromCharCode(
      call.at === 0 ? @FIRST_CALL_PIECE@ : last ? @LAST_CALL_PIECE@ : @NEXT_CALL_PIECE@,
    );
    post(mark + call.text.slice(call.at, end));
    call.at = end;
    if (last) {
      outgoing.shift();
    }
    while (outgoing.length > 0 && outgoing[0].text.length <= piece_length) {
      post(outgoing.shift().text);
    }
    if (outgoing.length > 0) {
      schedule(send_piece, 0);
    }
  };
  const send = (text) => {
    if (outgoing.length === 0 && text.length <= piece_length) {
      post(text);
      return;
    }
    outgoing.push({ text, at: 0 });
    if (outgoing.length === 1) {
      send_piece();
    }
  };
  // Strings this long leave the call's JSON and go before it, a text each: writing the JSON
  // of a conversation of forty pictures held the page for up to 170 ms. The call names their
  // places in its arguments, in the order sent, and holds null there.
  const long_string = @LONG_STRING@;
  const string_mark = String.fromCharCode(@STRING_MARK@);
  const deepest = 100;
  // Only where JSON.stringify would write the string as it is: in arrays and plain objects
  // without toJSON. Deeper, or in a cycle (which stringify refuses), strings stay in the JSON;
  // so does a string with a lone surrogate, which the web view would cut short on its way.
  const well_formed = typeof String.prototype.isWellFormed === "function";
  const long_strings = (message) => {
    const found = { places: [], texts: [], holders: new Map() };
    const place = [];
    const within = new Set();
    const visit = (holder, key, value) => {
      if (typeof value === "string") {
        if (value.length >= long_string && well_formed && value.isWellFormed()) {
          found.places.push(place.slice());
          found.texts.push(value);
          const keys = found.holders.get(holder) ?? new Set();
          keys.add(String(key));
          found.holders.set(holder, keys);
        }
        return;
      }
      if (value === null || typeof value !== "object" || within.has(value) ||
          place.length >= deepest || typeof value.toJSON === "function") {
        return;
      }
      const list = Array.isArray(value);
      const prototype = Object.getPrototypeOf(value);
      if (!list && prototype !== Object.prototype && prototype !== null) {
        return;
      }
      within.add(value);
      for (const inner of list ? value.keys() : Object.keys(value)) {
        place.push(inner);
        visit(value, inner, value[inner]);
        place.pop();
      }
      within.delete(value);
    };
    visit(message, "args", message.args);
    return found;
  };
  const invoke = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const callback = transformCallback(
        (answer) => (answer.ok ? resolve(answer.value) : reject(answer.value)),
        true,
      );
      const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      const message = { cmd: String(cmd), callback, bytes, args: bytes ? null : args };
      let text;
      let apart = { texts: [] };
      try {
        apart = long_strings(message);
        if (apart.texts.length === 0) {
          text = JSON.stringify(message);
        } else {
          message.strings = apart.places;
          const holders = apart.holders;
          text = JSON.stringify(message, function (key, value) {
            return typeof value === "string" && holders.get(this)?.has(key) ? null : value;
          });
        }
      } catch (error) {
        unregisterCallback(callback);
        reject(String(error));
        return;
      }
      for (const string of apart.texts) {
        send(string_mark + string);
      }
      send(text);
    });

  Object.defineProperty(window, "__QUENBRIX__", {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback }),
  });
  // A long delivery is handed on after the next frame, so reading it and what the page then
  // does with it are not one long wait; what comes after it waits its turn. A hidden window
  // draws no frames, so a timer stands in for one.
  const waiting = [];
  const after_a_frame = (task) => {
    let ran = false;
    const run = () => {
      if (!ran) {
        ran = true;
        schedule(task, 0);
      }
    };
    frame(run);
    schedule(run, 100);
  };
  const receive_waiting = () => {
    receive(waiting.shift());
    if (waiting.length > 0) {
      schedule(receive_waiting, 0);
    }
  };
  const receive_later = (batch) => {
    waiting.push(batch);
    if (waiting.length === 1) {
      after_a_frame(receive_waiting);
    }
  };
  Object.defineProperty(window, "@RECEIVER@", {
    value: (batch) => (waiting.length > 0 ? receive_later(batch) : receive(batch)),
  });
  // A long delivery comes a piece per script: first its long strings, then the rest of its
  // JSON, which reads as [places, batch] and holds null at the places of the strings. A piece
  // that does not follow the one before (its start went to the page this one replaced) is
  // dropped with the rest of it.
  const none = () => ({ sequence: 0, next: 0, parts: [], strings: [] });
  let pieces = none();
  const put = (batch, place, string) => {
    let holder = batch[0];
    let key = 1;
    for (const step of place) {
      holder = holder?.[key];
      key = step;
    }
    if (holder !== null && typeof holder === "object") {
      holder[key] = string;
    }
  };
  const receive_piece = (sequence, index, text, end) => {
    if (index === 0) {
      pieces = { ...none(), sequence };
    } else if (pieces.sequence !== sequence || pieces.next !== index) {
      pieces = none();
      return;
    }
    pieces.next += 1;
    pieces.parts.push(text);
    if (end === @MORE@) {
      return;
    }
    const whole = pieces.parts.join("");
    pieces.parts = [];
    if (end === @STRING_ENDS@) {
      pieces.strings.push(whole);
      return;
    }
    const strings = pieces.strings;
    pieces = none();
    const [places, batch] = JSON.parse(whole);
    places.forEach((place, i) => put(batch, place, strings[i]));
    receive_later(batch);
  };
  Object.defineProperty(window, "@PIECE_RECEIVER@", { value: receive_piece });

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

// Replaces every occurrence in place. `from` must not be empty: an empty string is found at every
// position, and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` itself is
  // not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

} // namespace

// Works on a copy, so the template keeps its placeholders for the next call. A placeholder added
// to the script needs a line here; one left standing where code expects a value, as in `const
// piece_length = @PIECE_LENGTH@;`, is a syntax error that stops the whole script.
std::string bridge_page_script(std::string_view post) {
  std::string script(kPageScript);
  // Inserted as code, not as a quoted string, and evaluated once when the script starts. The
  // replacements after this one also scan the inserted expression, so it must not contain any of
  // their placeholders.
  replace_all(script, "@POST@", post);
  // The name of the window function that takes a batch of [callback number, payload] pairs. It
  // runs them at once, unless a long delivery is still waiting; then the batch queues behind it to
  // keep the order. A callback that throws is logged and the rest of the batch goes on. This
  // search does not touch "@PIECE_RECEIVER@", where an underscore and not an @ stands before
  // RECEIVER.
  replace_all(script, "@RECEIVER@", kPageReceiver);
  // The name of the function that takes a sequence number, an index, a text and an end code.
  // Indexes run on across the strings and the JSON of one delivery: after 0 and 1 only 2 is
  // accepted, and a 3 there discards what was gathered, so the later pieces fail the test as well.
  replace_all(script, "@PIECE_RECEIVER@", kPieceReceiver);
  // A text of 2,500,000 units goes as 1,048,576, 1,048,576 and 402,848, shifted by one where a cut
  // would split a surrogate pair. A text of at most one piece goes unmarked. Only longer ones are
  // split, so a first piece is never also the last.
  replace_all(script, "@PIECE_LENGTH@", std::to_string(kCallPieceLength));
  // to_string turns the char into its number, here "1", which the script gives to
  // String.fromCharCode; the control character itself never stands in the script.
  replace_all(script, "@FIRST_CALL_PIECE@", std::to_string(kFirstCallPiece));
  replace_all(script, "@NEXT_CALL_PIECE@", std::to_string(kNextCallPiece));
  replace_all(script, "@LAST_CALL_PIECE@", std::to_string(kLastCallPiece));
  // Strings of at least this length are lifted out of the arguments. For `{images: [long]}` the
  // place is ["images", 0], and the JSON holds null there until the shell puts the string back.
  // The script notes the keys as strings because JSON.stringify passes even array indexes to its
  // replacer that way.
  replace_all(script, "@LONG_STRING@", std::to_string(kLongCallString));
  // A scoped enum does not convert by itself, hence the cast. This code makes the script keep the
  // piece and wait for the next.
  replace_all(script, "@MORE@", std::to_string(static_cast<int>(PieceEnd::more)));
  // Ends one string, whose joined pieces are set aside. An end code that is neither this nor
  // `more` closes the JSON, and the strings are then put in place by order. Places count from the
  // payload of the batch's first pair: with [[7, {"text": null}]] and the place ["text"], the
  // string becomes that payload's `text`, and an empty place replaces the whole payload.
  replace_all(script, "@STRING_ENDS@", std::to_string(static_cast<int>(PieceEnd::string)));
  // The script puts this mark on before it splits the text, so for a long string it stands behind
  // the first piece's mark, where Bridge::receive looks for it after joining.
  replace_all(script, "@STRING_MARK@", std::to_string(kCallStringMark));
  return script;
}

} // namespace quenbrix
