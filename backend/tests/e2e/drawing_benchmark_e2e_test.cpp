// Not tests: benchmarks of how long the real window stops answering while it draws long
// texts: opening a stored conversation (and scrolling up through it), and the end of a long
// streamed reply of several shapes. Each reports the longest time between two frames (the
// longest the window did not draw). Run with
//   --gtest_also_run_disabled_tests --gtest_filter='*DrawingBenchmark*'
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "app_session.h"
#include "scripted_chat.h"

namespace quenbrix::e2e {
namespace {

using namespace std::chrono_literals;

std::string numbered(std::string text, int n) {
  for (std::size_t at; (at = text.find("{n}")) != std::string::npos;) {
    text.replace(at, 3, std::to_string(n));
  }
  return text;
}

// An assistant reply of about `size` characters: headings, lists, tables, quotes and code,
// ending in `tail`.
std::string mixed_reply(std::size_t size, int seed, const std::string& tail) {
  const char* parts[] = {
      "## Part {n}\n\n",
      "This is **paragraph {n}** with `inline code {n}`, a [link](https://example.org/{n}) "
      "and *emphasis*. It runs on for a realistic length ({n}).\n\n",
      "- first point about {n}\n- second point with **bold**\n  - nested {n}\n- third\n\n",
      "| key | value | note |\n|---|---:|---|\n| a{n} | {n} | x |\n| b{n} | 2 | y |\n"
      "| c{n} | 3 | z |\n\n",
      "> A quote about {n}\n> that goes on for two lines.\n\n",
      "```cpp Example {n}\nint main() {\n  return {n};\n}\n```\n\n",
      "1. step one of {n}\n2. step two\n3. step three\n\n"};
  std::string text;
  for (int k = seed; text.size() < size; ++k) {
    text += numbered(parts[k % 7], k);
  }
  return text + tail;
}

// The conversation the opening benchmarks store: `count` messages, a user question and a
// reply in turn, each ending in a mark of its own.
Json stored_conversation(const std::string& id, int count, std::size_t reply_size) {
  Json messages = Json::array();
  for (int i = 0; i < count; ++i) {
    const std::string tail = "end of message " + std::to_string(i) + ".";
    if (i % 2 == 0) {
      messages.push_back({{"role", "user"},
                          {"text", "Question " + std::to_string(i) + ": tell me more. " + tail},
                          {"attachments", Json::array()}});
    } else {
      messages.push_back({{"role", "assistant"},
                          {"text", mixed_reply(reply_size, i, tail)},
                          {"status", ""},
                          {"steps", Json::array()},
                          {"model", "glm-5.2"}});
    }
  }
  return {{"id", id},
          {"title", "Benchmark " + id},
          {"updated_at", "2026-01-01T00:00:00.000Z"},
          {"messages", messages},
          {"project_id", nullptr}};
}

// Counts frames from the next script on; __bench_beats holds each frame's time. A benchmark
// waits for a few before what it times, so the frame before that is counted.
const char* const kBeats = R"JS(
  const beats = (window.__bench_beats = []);
  window.__bench_done = false;
  const beat = () => { beats.push(performance.now()); if (!window.__bench_done) requestAnimationFrame(beat); };
  requestAnimationFrame(beat);
)JS";

// Starts counting frames and waits until a few are counted.
bool count_frames(AppSession& session) {
  session.run(kBeats);
  return session.wait_for("window.__bench_beats.length >= 10", 15s);
}

// Loads the stored conversation `id` in the page: window.__bench_loaded holds it and the
// command's round trip.
bool load_in_page(AppSession& session, const std::string& id) {
  session.run("window.__bench_loaded = undefined; const began = performance.now();"
              "window.__QUENBRIX__.invoke('load_conversation', { id: arguments[0] }).then((c) => {"
              "  window.__bench_loaded = { conversation: c, trip: performance.now() - began }; });",
              Json::array({id}));
  return session.wait_for("window.__bench_loaded !== undefined", 120s);
}

// `longest(from, to)`: the longest gap between the frames drawn from `from` to `to`, counted
// from the last frame before `from`: a task that starts at `from` holds that one.
const char* const kLongestGap = R"JS(
  const longest = (from, to) => {
    const all = window.__bench_beats;
    const first = Math.max(0, all.findIndex((t) => t >= from) - 1);
    const beats = all.slice(first).filter((t) => t <= to);
    let most = 0;
    for (let i = 1; i < beats.length; ++i) most = Math.max(most, beats[i] - beats[i - 1]);
    return most;
  };
)JS";

class DrawingBenchmark : public ScriptedChatTest {
protected:
  // Opens the stored conversation `id` from the sidebar; reports the time from the click to
  // the frame that shows the end of its last message, the time to the whole conversation
  // drawn, and the longest gap between frames over both and while scrolling to its top.
  void open_and_scroll(const std::string& id, const std::string& first_tail,
                       const std::string& last_tail) {
    ASSERT_TRUE(session_->reload_to_chat(15s));
    run("document.querySelector('.hist-toggle').click();");
    ASSERT_TRUE(session_->wait_for("!!document.querySelector('.history-open')", 15s));
    // The command's round trip alone: the store's work and the bridge's.
    ASSERT_TRUE(load_in_page(*session_, id));
    ASSERT_TRUE(count_frames(*session_));
    run(R"JS(
      const [first_tail, last_tail] = arguments;
      const thread = document.querySelector('.messages');
      window.__bench_open = { first_tail, last_tail, clicked: performance.now() };
      // Looks just after each frame is drawn, at what that frame showed.
      const watch = () => {
        const open = window.__bench_open;
        const messages = document.querySelectorAll('.thread .msg'), last = messages[messages.length - 1];
        if (open.placed === undefined && last?.classList.contains('msg')) open.placed = performance.now();
        if (open.last_seen === undefined && last?.textContent.includes(last_tail) &&
            thread.scrollHeight - thread.scrollTop - thread.clientHeight < 2) {
          open.last_seen = performance.now();
        }
        if (open.last_seen !== undefined && !document.querySelector('[data-drawing]') &&
            document.querySelector('.thread').textContent.includes(first_tail)) {
          open.all_seen = performance.now();
          return;
        }
        requestAnimationFrame(() => setTimeout(watch, 0));
      };
      requestAnimationFrame(() => setTimeout(watch, 0));
      const title = 'Benchmark ' + arguments[2];
      [...document.querySelectorAll('.history-open')].find((b) => b.textContent.includes(title)).click();
    )JS",
        Json::array({first_tail, last_tail, id}));
    ASSERT_TRUE(session_->wait_for("window.__bench_open.all_seen !== undefined", 120s));
    // Scrolls up a screen a frame, to the top.
    run(R"JS(
      const thread = document.querySelector('.messages');
      window.__bench_scroll = { began: performance.now() };
      const up = () => {
        thread.scrollTop = Math.max(0, thread.scrollTop - thread.clientHeight);
        if (thread.scrollTop === 0) { window.__bench_scroll.ended = performance.now(); return; }
        requestAnimationFrame(up);
      };
      requestAnimationFrame(up);
    )JS");
    ASSERT_TRUE(session_->wait_for("window.__bench_scroll.ended !== undefined", 120s));
    std::this_thread::sleep_for(300ms);
    const Json result = run(R"JS(
      window.__bench_done = true;
      const open = window.__bench_open, scroll = window.__bench_scroll;
      // From the last frame before `from`: a task that starts at the click holds that one.
      // The longest gap, and when it ended.
      const longest = (from, to) => {
        const all = window.__bench_beats;
        const first = Math.max(0, all.findIndex((t) => t >= from) - 1);
        const beats = all.slice(first).filter((t) => t <= to + 200);
        let most = 0, ended = from;
        for (let i = 1; i < beats.length; ++i) {
          if (beats[i] - beats[i - 1] > most) { most = beats[i] - beats[i - 1]; ended = beats[i]; }
        }
        return { most, ended };
      };
      const opening = longest(open.clicked, open.all_seen);
      return { trip: window.__bench_loaded.trip, placed: open.placed - open.clicked, last: open.last_seen - open.clicked, all: open.all_seen - open.clicked,
               longest: opening.most, longest_at: opening.ended - open.clicked,
               scrolling: longest(scroll.began, scroll.ended).most,
               characters: document.querySelector('.thread').textContent.length };
    )JS");
    std::cout << "opening \"" << id << "\": load_conversation round trip "
              << result["trip"].get<double>() << " ms, messages placed after "
              << result["placed"].get<double>() << " ms, last message drawn after "
              << result["last"].get<double>() << " ms, all " << result["characters"]
              << " characters after " << result["all"].get<double>() << " ms, longest frame gap "
              << result["longest"].get<double>() << " ms (the longest after the click ending at "
              << result["longest_at"].get<double>() << " ms); scrolling to the top: longest frame gap "
              << result["scrolling"].get<double>() << " ms\n";
    session_->screenshot_window("drawing-benchmark-open-" + id);
  }

  // Streams `reply` and reports the longest gap between frames while it streamed and from its
  // end until the finished reply is drawn.
  void stream_and_finish(const std::string& name, const std::string& reply) {
    script_reply(name, reply);
    ASSERT_TRUE(count_frames(*session_));
    run(R"JS(
      const field = document.querySelector(".composer textarea");
      field.focus();
      field.value = arguments[0];
      field.dispatchEvent(new Event("input", { bubbles: true }));
      window.__bench_stream = {};
      const watch = () => {
        const s = window.__bench_stream;
        const running = !!document.querySelector('button.send[title="Stop generating"]');
        if (running && s.began === undefined) s.began = performance.now();
        if (running) s.last_running = performance.now();
        if (!running && s.began !== undefined && s.ended === undefined) s.ended = performance.now();
        if (s.ended !== undefined && !document.querySelector('[data-drawing]')) {
          s.drawn = performance.now();
          return;
        }
        requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    )JS",
        Json::array({name}));
    ASSERT_TRUE(session_->wait_for("window.__bench_stream.drawn !== undefined", 600s));
    std::this_thread::sleep_for(1s);
    const Json result = run(std::string(kLongestGap) + R"JS(
      window.__bench_done = true;
      const s = window.__bench_stream;
      return { seconds: (s.ended - s.began) / 1000, streaming: longest(s.began, s.last_running),
               finish: longest(s.last_running - 20, s.drawn + 500),
               shown: document.querySelector('.msg.assistant:last-child').textContent.length };
    )JS");
    std::cout << name << " (" << reply.size() << " bytes): streamed in " << result["seconds"]
              << " s, longest frame gap " << result["streaming"].get<double>()
              << " ms while streaming, " << result["finish"].get<double>() << " ms at its end; "
              << result["shown"] << " characters shown\n";
    session_->screenshot_window("drawing-benchmark-" + name);
  }
};

TEST_F(DrawingBenchmark, DISABLED_OpeningAConversationOf200Messages) {
  AppSession& app = open_chat();
  // 200 messages, about 431,000 characters.
  const InvokeOutcome saved =
      app.invoke("save_conversation", {{"conversation", stored_conversation("many", 200, 4230)}});
  ASSERT_TRUE(saved.ok) << saved.value;
  open_and_scroll("many", "end of message 0.", "end of message 199.");
}

TEST_F(DrawingBenchmark, DISABLED_OpeningAReplyOfAMillionCharacters) {
  AppSession& app = open_chat();
  const InvokeOutcome saved =
      app.invoke("save_conversation", {{"conversation", stored_conversation("long", 2, 1000000)}});
  ASSERT_TRUE(saved.ok) << saved.value;
  open_and_scroll("long", "end of message 0.", "end of message 1.");
}

// Shapes of about 150 KB whose end was rendered whole in one task.
std::string table_reply() {
  std::string text = "| item | amount | note |\n|---|---:|---|\n";
  for (int n = 0; text.size() < 150000; ++n) {
    text += numbered("| row {n} with **bold** | {n} | a note on row {n} |\n", n);
  }
  return text;
}

std::string line_reply() {
  const char* kinds[] = {
      "## Section {n} of the long answer",
      "This is **line {n}** of the answer, with `inline code {n}` and a "
      "[link](https://example.org/{n}).",
      "It goes on ({n}) so that the reply has a realistic length, *emphasis {n}* included.",
      "- first point about {n}, with a few more words to read",
      "- second point {n} with **bold** and a short tail of text",
      "- third point {n}, and the last of this list of three"};
  std::string text;
  for (int n = 0; text.size() < 150000; ++n) {
    text += numbered(kinds[n % 6], n) + "\n";
  }
  return text;
}

// Raw HTML first, which made the whole text one block, then lines without blank lines with
// inline HTML in some of them.
std::string html_led_reply() {
  const char* kinds[] = {
      "## Section {n} of the long answer",
      "The <b>figure</b> for item {n} is <i>{n}</i>, with **emphasis** and a "
      "[link](https://example.org/{n}).",
      "It goes on ({n}) so that the reply has a realistic length<br>and a break ({n}).",
      "- first point about {n}, with <kbd>a key</kbd> to press",
      "- second point {n} with **bold** and a short tail of text",
      "- third point {n}, and the last of this list of three"};
  std::string text = "<b>Quarterly report</b> for the year, in <i>short</i> lines\n";
  for (int n = 0; text.size() < 150000; ++n) {
    text += numbered(kinds[n % 6], n) + "\n";
  }
  return text;
}

// Shapes whose blocks have no heading to end a piece before.
std::string paragraph_reply() {
  std::string text;
  for (int n = 0; text.size() < 150000; ++n) {
    text += numbered("Line {n} of one long paragraph, with **bold {n}**, `code {n}` and a "
                     "[link](https://example.org/{n}).\n",
                     n);
  }
  return text;
}

std::string list_reply() {
  std::string text;
  for (int n = 0; text.size() < 150000; ++n) {
    text += numbered(n % 5 == 4 ? "  - a nested point under {n}\n"
                                : "- point {n} of one long list, with **bold** and `code {n}`\n",
                     n);
  }
  return text;
}

std::string numbered_list_reply() {
  std::string text;
  for (int n = 1; text.size() < 150000; ++n) {
    text += numbered("{n}. step {n} of a long procedure, *in order*, see [the notes]"
                     "(https://example.org/{n})\n",
                     n);
  }
  return text;
}

// A single line: no line feed to end a piece at.
std::string one_line_reply() {
  std::string text;
  for (int n = 0; text.size() < 150000; ++n) {
    text += numbered("Sentence {n} of a reply written on one line, with **bold** words. ", n);
  }
  return text;
}

// A line with only a tag opens an HTML block, which runs to the next blank line.
std::string html_block_reply() {
  std::string text = "<div>\n";
  for (int n = 0; text.size() < 150000; ++n) {
    text += numbered("Line {n} inside the block, <b>bold</b> and <i>{n}</i> as raw HTML.\n", n);
  }
  return text + "</div>\n";
}

// A question and one long reply of `reply`, ending in a mark of its own.
Json one_reply_conversation(const std::string& id, const std::string& reply) {
  return {{"id", id},
          {"title", "Benchmark " + id},
          {"updated_at", "2026-01-01T00:00:00.000Z"},
          {"messages",
           Json::array({{{"role", "user"},
                         {"text", "Question: tell me more. end of message 0."},
                         {"attachments", Json::array()}},
                        {{"role", "assistant"},
                         {"text", reply + "\n\nend of message 1."},
                         {"status", ""},
                         {"steps", Json::array()},
                         {"model", "glm-5.2"}}})},
          {"project_id", nullptr}};
}

TEST_F(DrawingBenchmark, DISABLED_OpeningLongBlocks) {
  AppSession& app = open_chat();
  const std::pair<std::string, std::string> replies[] = {
      {"table", table_reply()},
      {"list", list_reply()},
      {"paragraph", paragraph_reply()},
      {"html-block", html_block_reply()}};
  for (const auto& [id, reply] : replies) {
    const InvokeOutcome saved =
        app.invoke("save_conversation", {{"conversation", one_reply_conversation(id, reply)}});
    ASSERT_TRUE(saved.ok) << saved.value;
  }
  for (const auto& [id, reply] : replies) {
    open_and_scroll(id, "end of message 0.", "end of message 1.");
  }
}

TEST_F(DrawingBenchmark, DISABLED_TheEndOfALongTable) {
  open_chat();
  stream_and_finish("table", table_reply());
}

TEST_F(DrawingBenchmark, DISABLED_TheEndOfLongLines) {
  open_chat();
  stream_and_finish("lines", line_reply());
  stream_and_finish("html-led", html_led_reply());
}

TEST_F(DrawingBenchmark, DISABLED_TheEndOfLongBlocksWithoutHeadings) {
  open_chat();
  stream_and_finish("paragraph", paragraph_reply());
  stream_and_finish("list", list_reply());
  stream_and_finish("numbered-list", numbered_list_reply());
  stream_and_finish("one-line", one_line_reply());
  stream_and_finish("html-block", html_block_reply());
}

// The store commands as the page sees them: each command's round trip through the bridge,
// timed in the page, the median of five.
class StoreBenchmark : public ScriptedChatTest {
protected:
  // `args`: the command's arguments, "{i}" in them the number of the call.
  double round_trip(const std::string& command, const Json& args) {
    run(R"JS(
      const [command, args_text] = arguments;
      window.__bench_trips = [];
      (async () => {
        for (let i = 0; i < 5; ++i) {
          const args = JSON.parse(args_text.replaceAll("{i}", String(i)));
          const began = performance.now();
          await window.__QUENBRIX__.invoke(command, args);
          window.__bench_trips.push(performance.now() - began);
        }
      })().catch((error) => { window.__bench_trips = String(error); });
    )JS",
        Json::array({command, args.dump()}));
    EXPECT_TRUE(session_->wait_for(
        "typeof window.__bench_trips === 'string' || window.__bench_trips.length === 5", 300s));
    const Json trips = run("return window.__bench_trips;");
    if (!trips.is_array()) {
      ADD_FAILURE() << command << ": " << trips;
      return 0;
    }
    std::vector<double> times = trips.get<std::vector<double>>();
    std::sort(times.begin(), times.end());
    std::cout << command << ": " << times[2] << " ms (median of 5; " << times.front() << " to "
              << times.back() << ")\n";
    return times[2];
  }

  // Opens the settings and reports the time from the click to all `rows` remembered facts
  // placed, and the longest gap between frames over it; then goes back to the chat.
  void open_settings(int rows) {
    const Watched opened = act_and_watch(
        R"JS([...document.querySelectorAll("button")]
                            .find((b) => b.textContent.trim() === "Settings").click();)JS",
        R"JS(document.querySelectorAll('button[aria-label="Forget this"]').length >= args[0])JS",
        Json::array({rows}), 300ms);
    std::cout << "opening the settings with " << rows << " facts: all placed after " << opened.took
              << " ms, longest frame gap " << opened.longest << " ms\n";
    ASSERT_TRUE(session_->reload_to_chat(60s));
  }

  // Opens the stored conversation titled `title` from the sidebar and reports the time from
  // the click to `last_text` shown, and the longest gap between frames over it.
  void open_conversation(const std::string& title, const std::string& last_text) {
    run("document.querySelector('.hist-toggle').click();");
    ASSERT_TRUE(session_->wait_for("!!document.querySelector('.history-open')", 15s));
    const Watched opened =
        act_and_watch("[...document.querySelectorAll('.history-open')]"
                      ".find((b) => b.textContent.includes(args[0])).click();",
                      "document.querySelector('.thread')?.textContent.includes(args[1])",
                      Json::array({title, last_text}), 500ms);
    std::cout << "opening \"" << title << "\": its end shown after " << opened.took
              << " ms, longest frame gap " << opened.longest << " ms\n";
    session_->screenshot_window("store-benchmark-open");
    ASSERT_TRUE(session_->reload_to_chat(60s));
  }

  struct Watched {
    double took = 0;    // from the act to the first frame that showed what was waited for
    double longest = 0; // the longest gap between frames from the act to `settle` after that
  };

  // Counts frames, runs the script `act`, and looks just after each frame for the script
  // expression `seen` to hold; both read their arguments as `args`.
  Watched act_and_watch(const std::string& act, const std::string& seen, const Json& args,
                        std::chrono::milliseconds settle) {
    EXPECT_TRUE(count_frames(*session_));
    run("const args = arguments; const s = (window.__bench_watch = { began: performance.now() });"
        "const watch = () => { if (" +
            seen +
            ") { s.seen = performance.now(); return; } requestAnimationFrame(watch); };"
            "requestAnimationFrame(watch);" +
            act,
        args);
    EXPECT_TRUE(session_->wait_for("window.__bench_watch.seen !== undefined", 120s));
    std::this_thread::sleep_for(settle);
    const Json result = run(std::string(kLongestGap) + R"JS(
      window.__bench_done = true;
      const s = window.__bench_watch;
      return { took: s.seen - s.began, longest: longest(s.began, performance.now()) };
    )JS");
    return {result["took"].get<double>(), result["longest"].get<double>()};
  }

  // Saves the stored conversation `id` again as the page does at the end of a turn, and
  // reports the round trip, how long the call held the page before it was handed over, and
  // the longest gap between frames over it.
  void save_again(const std::string& id) {
    ASSERT_TRUE(load_in_page(*session_, id));
    ASSERT_TRUE(count_frames(*session_));
    run(R"JS(
      const s = (window.__bench_save = { began: performance.now() });
      const saved = window.__QUENBRIX__.invoke("save_conversation", { conversation: window.__bench_loaded.conversation });
      s.handed = performance.now();
      saved.then(() => { s.ended = performance.now(); }, () => { s.ended = -1; });
    )JS");
    ASSERT_TRUE(session_->wait_for("window.__bench_save.ended !== undefined", 120s));
    std::this_thread::sleep_for(300ms);
    const Json saved = run(std::string(kLongestGap) + R"JS(
      window.__bench_done = true;
      const s = window.__bench_save;
      return { ok: s.ended > 0, took: s.ended - s.began, handed: s.handed - s.began,
               longest: longest(s.began, s.ended + 100) };
    )JS");
    ASSERT_EQ(saved["ok"], true);
    std::cout << "saving \"" << id << "\" again: " << saved["took"].get<double>()
              << " ms, the call handed over after " << saved["handed"].get<double>()
              << " ms, longest frame gap " << saved["longest"].get<double>() << " ms\n";
  }
};

TEST_F(StoreBenchmark, DISABLED_StoreCommandsThroughTheWindow) {
  const fs::path data = profile_.data_dir();
  fs::create_directories(data / "conversations");
  {
    // 10,000 facts of about 120 bytes.
    std::ofstream memories(data / "memories.json");
    memories << "[";
    for (int i = 0; i < 10000; ++i) {
      memories << (i ? ",\n" : "\n") << "  {\n    \"id\": \"mem-1760000000000-" << i
               << "-0\",\n    \"text\": \"Fact number " << i
               << ": prefers answers that cite their sources, in British English, with "
                  "examples.\",\n    \"created_at\": \"1760000000000\"\n  }";
    }
    memories << "\n]";
    // 10,000 stored conversations and their index.
    std::ofstream index(data / "conversations" / "index.json");
    index << "[";
    for (int i = 0; i < 10000; ++i) {
      const std::string id = "bench-" + std::to_string(i);
      const Json meta{{"id", id},
                      {"title", "Conversation " + std::to_string(i) + " about something"},
                      {"updated_at", "2024-01-01T00:00:00.000Z"},
                      {"project_id", nullptr}};
      index << (i ? "," : "") << meta.dump();
      Json conversation = meta;
      conversation["messages"] = Json::array({{{"role", "user"}, {"text", "Hello"}}});
      std::ofstream(data / "conversations" / (id + ".json")) << conversation.dump();
    }
    index << "]";
  }
  open_chat();
  // A conversation holding 60 MB of images: forty pictures of noise, 1.5 MB each as PNG.
  run(R"JS(
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 568;
    const context = canvas.getContext("2d");
    const pixels = context.createImageData(568, 568);
    let seed = 1;
    const image = (n) => {
      for (let i = 0; i < pixels.data.length; ++i) {
        seed = (Math.imul(seed, 1103515245) + 12345 + n) >>> 0;
        pixels.data[i] = i % 4 === 3 ? 255 : seed >>> 24;
      }
      context.putImageData(pixels, 0, 0);
      return canvas.toDataURL("image/png");
    };
    const messages = [];
    for (let i = 0; i < 40; ++i) {
      messages.push({ role: "user", text: "image " + i, attachments: [{ kind: "image", name: "i.png", dataUrl: image(i) }] });
      messages.push({ role: "assistant", text: "A reply about image " + i + "." });
    }
    window.__bench_saved = undefined;
    window.__QUENBRIX__.invoke("save_conversation", { conversation: { id: "images", title: "Images",
        updated_at: "2024-06-01T00:00:00.000Z", messages, project_id: null } })
      .then((answer) => { window.__bench_saved = answer; }, (error) => { window.__bench_saved = String(error); });
  )JS");
  ASSERT_TRUE(session_->wait_for("window.__bench_saved !== undefined", 300s));
  ASSERT_EQ(run("return window.__bench_saved;"), true);
  open_settings(10000);
  open_settings(10000);
  // A short one, then the pictures: the sidebar lists all 10,000.
  open_conversation("Conversation 5 about", "Hello");
  open_conversation("Conversation 5 about", "Hello");
  open_conversation("Images", "A reply about image 39.");
  open_conversation("Images", "A reply about image 39.");
  save_again("images");
  save_again("images");
  save_again("images");
  round_trip("load_conversation", {{"id", "images"}});
  round_trip("list_conversations", Json::object());
  round_trip("list_memories", Json::object());
  round_trip("add_memories", {{"texts", {"A new fact, round {i}"}}});
  round_trip("delete_memory", {{"id", "mem-1760000000000-{i}-0"}});
}

} // namespace
} // namespace quenbrix::e2e
