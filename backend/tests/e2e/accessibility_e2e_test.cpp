// Accessibility through the real window: axe-core's WCAG A and AA rules on every view in the
// light and the dark scheme, the layout at the window's allowed sizes, where focus goes when
// views and the project dialog open and close, and the desktop's wish for reduced motion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app_session.h"
#include "page_helpers.h"
#include "x11_windows.h"

namespace quenbrix::e2e {
namespace {

using namespace std::chrono_literals;

// Stored by open_chat() and removed by first_run(). The fake handlers below do not look at it.
const char* const kKey = "a11y-e2e-key-5150";
// A path of these tests' own on the shared fake server.
const std::string kApiRoot = "/a11y-e2e/v1";
// Compared as a prefix of the first message, so the rest of the prompt may change without breaking
// is_extraction().
const std::string kExtractionPrompt = "You extract durable";
const Json kFacts = Json::array({"Prefers short answers", "Plans a trip to Lisbon"});

// answer_chat() compares the last user message with this text exactly; any other ordinary question
// gets the short "Noted, thanks." reply and no artifact.
const std::string kArtifactQuestion = "Show the quarter as a chart";
// Holds a table and a titled html block. The tests wait for .artifact-panel after this reply, so
// the block has to stay in it.
const std::string kArtifactReply =
    "Here is the quarter at a glance:\n\n"
    "| Quarter | Revenue | Commentary |\n|---|---|---|\n"
    "| Q1 | 1,200 | Steady growth across all regions |\n"
    "| Q2 | 1,450 | Internationalization efforts paid off |\n\n"
    "```html Quarterly revenue\n<h1>Revenue</h1>\n"
    "<div style=\"display:flex;gap:8px;align-items:flex-end;height:80px\">"
    "<div style=\"width:30px;height:66px;background:#6b4bff\"></div>"
    "<div style=\"width:30px;height:80px;background:#6b4bff\"></div></div>\n```\n\n"
    "The chart is open beside the chat.";
// A reply that streams for a long time, word by word, until the program stops reading it.
const std::string kLongQuestion = "Tell me everything, slowly";
// At 10 ms or more per word the reply takes at least 60 s. The waits for its end allow 20 s, so
// they can pass only if the reply was really stopped.
constexpr int kLongReplyWords = 6000;

// One server-sent event carrying one chunk; the blank line at the end closes the event.
// finish_reason is null for ordinary pieces, and the last chunk of a reply has empty content with
// "stop".
std::string sse(const std::string& piece, const Json& finish = nullptr) {
  const Json chunk{
      {"id", "chatcmpl-a11y"},
      {"object", "chat.completion.chunk"},
      {"model", "glm-5.2"},
      {"choices",
       Json::array({{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", finish}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

// Each request can carry the earlier turns too, so later user messages overwrite earlier ones and
// the newest question wins. Content that is not a string is passed over, and a body without
// messages gives an empty text.
std::string last_user_text(const Json& body) {
  std::string text;
  if (body.is_object() && body.contains("messages")) {
    for (const Json& message : body["messages"]) {
      if (message.value("role", "") == "user" && message["content"].is_string()) {
        text = message["content"].get<std::string>();
      }
    }
  }
  return text;
}

// The object test comes first because the later lookups need an object. A body without "stream"
// counts as streaming and so is not an extraction; rfind with position 0 is a test for how the
// text begins.
bool is_extraction(const Json& body) {
  return body.is_object() && body.value("stream", true) == false &&
         body["messages"][0].value("content", "").rfind(kExtractionPrompt, 0) == 0;
}

// Serves three kinds of request: a fact extraction gets one plain JSON answer, the long question
// gets an endless-looking stream produced on demand, and everything else gets a ready-made event
// stream sent as one body.
void answer_chat(const httplib::Request& request, httplib::Response& response) {
  // Parsing without exceptions turns a malformed body into a discarded value. That is not an
  // object, so both helpers below cope with it and the request gets the short reply.
  const Json body = Json::parse(request.body, nullptr, false);
  if (is_extraction(body)) {
    // The facts are dumped into a string because a message's content is text: the client receives
    // a JSON array inside a JSON string.
    const Json reply{
        {"choices",
         Json::array({{{"message", {{"role", "assistant"}, {"content", kFacts.dump()}}}}})},
        {"usage", {{"prompt_tokens", 40}, {"completion_tokens", 12}}}};
    response.set_content(reply.dump(), "application/json");
    return;
  }
  const std::string question = last_user_text(body);
  if (question == kLongQuestion) {
    // The provider is called again and again after this handler has returned, so the counter
    // cannot live on its stack. The shared pointer also keeps copies of the lambda counting
    // together.
    auto sent = std::make_shared<int>(0);
    response.set_chunked_content_provider(
        "text/event-stream", [sent](std::size_t, httplib::DataSink& sink) {
          // After the last word comes the closing chunk and the [DONE] marker; done() then tells
          // the server that the body is complete.
          if (*sent == kLongReplyWords) {
            const std::string end = sse("", "stop") + "data: [DONE]\n\n";
            sink.write(end.data(), end.size());
            sink.done();
            return true;
          }
          ++*sent;
          std::this_thread::sleep_for(10ms);
          const std::string piece = sse("word ");
          // The write fails once the client has hung up, and returning false ends the stream. This
          // is how a stopped reply is dropped instead of running through all its words.
          return sink.write(piece.data(), piece.size());
        });
    return;
  }
  const std::string reply = question == kArtifactQuestion ? kArtifactReply : "Noted, thanks.";
  std::string stream;
  // Cuts the reply into pieces of at least 64 bytes, apart from a shorter last one, so that the
  // page has to put the text together from several chunks.
  for (std::size_t at = 0; at < reply.size();) {
    std::size_t end = std::min(reply.size(), at + 64);
    // Moves the cut past UTF-8 continuation bytes, which have the form 10xxxxxx. A three-byte
    // character starting at byte 63 moves the end from 64 to 66. Half a character would make
    // dump() throw in sse().
    while (end < reply.size() && (static_cast<unsigned char>(reply[end]) & 0xC0) == 0x80) {
      ++end;
    }
    stream += sse(reply.substr(at, end - at));
    at = end;
  }
  response.set_content(stream + sse("", "stop") + "data: [DONE]\n\n", "text/event-stream");
}

// SetUp calls this for each test while the server is shared by the process, so the flag keeps the
// two routes from being registered more than once.
void install_fake_api() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    httplib::Server& server = TestWorld::get().api().server();
    server.Get(kApiRoot + "/models", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"object":"list","data":[{"id":"glm-5.2"}]})", "application/json");
    });
    server.Post(kApiRoot + "/chat/completions", answer_chat);
  });
}

// axe-core's rules for WCAG 2 levels A and AA, and its two rules on landmarks; each
// violation as its rule and the nodes it found.
const char* const kRunAxe = R"JS(
  const rules = axe.getRules(["wcag2a", "wcag2aa"]).map((rule) => rule.ruleId)
    .concat(["landmark-one-main", "region"]);
  axe.run(document, { runOnly: { type: "rule", values: rules }, resultTypes: ["violations"],
                      iframes: false })
    .then((result) => done(result.violations.map((violation) => violation.id + ": " +
      violation.nodes.map((node) => node.target.join(" ") + " (" +
        (node.failureSummary || "").replace(/\s+/g, " ").trim() + ")").join("; "))),
      (error) => done(["axe failed: " + String(error)]));
)JS";

// What is wrong with the chat view's layout now: controls that overlap, that are cut off
// outside a scrolling area, a composer or the latest message's end out of sight (the thread
// showed its end before), a page that scrolls.
const char* const kLayoutFaults = R"JS(
  const faults = [];
  const width = innerWidth, height = innerHeight;
  const describe = (e) => e.tagName.toLowerCase() +
    (typeof e.className === "string" && e.className.trim() ? "." + e.className.trim().split(/\s+/).join(".") : "") +
    ' "' + (e.getAttribute("aria-label") || e.textContent || "").replace(/\s+/g, " ").trim().slice(0, 24) + '"';
  // The part of an element in sight, and whether something that does not scroll cut it.
  const visible_box = (e) => {
    const r = e.getBoundingClientRect();
    let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    let cut = false;
    const clip = (c, scrolls) => {
      const next = { left: Math.max(box.left, c.left), top: Math.max(box.top, c.top),
                     right: Math.min(box.right, c.right), bottom: Math.min(box.bottom, c.bottom) };
      if (!scrolls && (next.left > box.left + 0.5 || next.top > box.top + 0.5 ||
                       next.right < box.right - 0.5 || next.bottom < box.bottom - 0.5)) {
        cut = true;
      }
      box = next;
    };
    for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX !== "visible" || s.overflowY !== "visible") {
        clip(a.getBoundingClientRect(), /auto|scroll/.test(s.overflowX + s.overflowY));
      }
    }
    clip({ left: 0, top: 0, right: width, bottom: height }, false);
    const empty = box.right - box.left < 1 || box.bottom - box.top < 1;
    return { box, cut, empty };
  };
  const controls = [...document.querySelectorAll(
    'button, select, textarea, input:not([type="file"]):not([type="hidden"]), a[href], summary, iframe, [tabindex]:not([tabindex="-1"])')];
  const shown = [];
  for (const e of controls) {
    if (e.closest("[inert]") || e.closest("[hidden]")) continue;
    const style = getComputedStyle(e);
    if (style.visibility === "hidden" || style.display === "none") continue;
    const r = e.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) continue;
    const { box, cut, empty } = visible_box(e);
    if (cut) faults.push("cut off: " + describe(e));
    if (!empty) shown.push({ e, box });
  }
  for (let i = 0; i < shown.length; i++) {
    for (let j = i + 1; j < shown.length; j++) {
      const a = shown[i], b = shown[j];
      if (a.e.contains(b.e) || b.e.contains(a.e)) continue;
      const w = Math.min(a.box.right, b.box.right) - Math.max(a.box.left, b.box.left);
      const h = Math.min(a.box.bottom, b.box.bottom) - Math.max(a.box.top, b.box.top);
      if (w > 1 && h > 1) faults.push("overlap: " + describe(a.e) + " / " + describe(b.e));
    }
  }
  const composer = document.querySelector(".composer textarea");
  const seen = composer && visible_box(composer);
  if (!seen || seen.empty || seen.box.right - seen.box.left < 120) {
    faults.push("composer out of sight");
  } else {
    const x = (seen.box.left + seen.box.right) / 2, y = (seen.box.top + seen.box.bottom) / 2;
    if (document.elementFromPoint(x, y) !== composer) faults.push("composer covered");
  }
  // Nothing that floats may cover the header's and the composer's buttons.
  for (const b of document.querySelectorAll(".composer button, .chat > header button")) {
    const { box, empty } = visible_box(b);
    if (empty) continue;
    const hit = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
    if (!hit || !b.contains(hit)) faults.push("covered: " + describe(b) + " by " + (hit ? describe(hit) : "nothing"));
  }
  const thread = document.querySelector(".messages");
  const last = [...document.querySelectorAll(".msg")].pop();
  if (thread && last && !thread.closest("[inert]")) {
    const { box, empty } = visible_box(last);
    if (empty) {
      faults.push("latest message out of sight");
    } else if (box.bottom < last.getBoundingClientRect().bottom - 1) {
      faults.push("the end of the latest message out of sight");
    }
  }
  const root = document.documentElement;
  if (root.scrollWidth > width + 1 || root.scrollHeight > height + 1) {
    faults.push("the page scrolls: " + root.scrollWidth + "x" + root.scrollHeight);
  }
  return faults;
)JS";

// Every animation and transition of the page's elements and their ::before and ::after that
// lasts longer than 0.01 s, and a smooth scrolling of the document.
const char* const kLongMotions = R"JS(
  const seconds = (text) => text.split(",").map((t) => t.trim().endsWith("ms")
    ? parseFloat(t) / 1000 : parseFloat(t));
  const found = [];
  const check = (e, pseudo) => {
    const s = getComputedStyle(e, pseudo);
    const name = e.tagName.toLowerCase() + (typeof e.className === "string" && e.className ? "." + e.className.trim().split(/\s+/).join(".") : "") + (pseudo || "");
    if (s.animationName !== "none") {
      const durations = seconds(s.animationDuration);
      const counts = s.animationIterationCount.split(",").map((c) => c.trim() === "infinite" ? Infinity : parseFloat(c));
      durations.forEach((d, i) => {
        const total = d * (counts[i % counts.length] ?? 1);
        if (total > 0.01) found.push("animation " + name + " " + s.animationDuration + " × " + s.animationIterationCount);
      });
    }
    if (s.transitionProperty !== "none" && seconds(s.transitionDuration).some((d) => d > 0.01)) {
      found.push("transition " + name + " " + s.transitionDuration);
    }
    if (s.scrollBehavior === "smooth") found.push("smooth scrolling " + name);
  };
  for (const e of document.querySelectorAll("*")) {
    check(e, null);
    check(e, "::before");
    check(e, "::after");
  }
  for (const animation of document.getAnimations()) {
    const timing = animation.effect.getComputedTiming();
    if (timing.activeDuration > 10) found.push("running " + (animation.animationName || "animation") + " " + timing.activeDuration + " ms");
  }
  return found;
)JS";

// The element that draws the focused element's ring: a frame's is drawn by the box around it.
const char* const kRingHolder = R"JS(
  const focused = document.activeElement;
  const e = focused && focused.tagName === "IFRAME" ? focused.parentElement : focused;
)JS";

// What keeps the focused element's ring from showing whole: no ring at all, or a box that
// does not let it overflow cutting it.
const std::string kRingFault = kRingHolder + std::string(R"JS(
  if (!e || e === document.body) return "nothing has focus";
  const s = getComputedStyle(e);
  const width = parseFloat(s.outlineWidth) || 0;
  if (s.outlineStyle === "none" || width < 2) return "no ring on " + e.outerHTML.slice(0, 60);
  const reach = width + (parseFloat(s.outlineOffset) || 0);
  const r = e.getBoundingClientRect();
  const ring = { left: r.left - reach, top: r.top - reach, right: r.right + reach, bottom: r.bottom + reach };
  for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const style = getComputedStyle(a);
    if (style.overflowX === "visible" && style.overflowY === "visible") continue;
    const c = a.getBoundingClientRect();
    const inner = { left: c.left + a.clientLeft, top: c.top + a.clientTop,
                    right: c.left + a.clientLeft + a.clientWidth, bottom: c.top + a.clientTop + a.clientHeight };
    if (ring.left < inner.left - 0.5 || ring.top < inner.top - 0.5 ||
        ring.right > inner.right + 0.5 || ring.bottom > inner.bottom + 0.5) {
      return "ring of " + e.outerHTML.slice(0, 60) + " cut by " + a.tagName.toLowerCase() + "." + a.className;
    }
  }
  return "";
)JS");

// A point in the middle of the left side of the focused element's ring, in window pixels,
// and the ring's colour: what the screen must show there.
const std::string kRingPoint = kRingHolder + std::string(R"JS(
  const s = getComputedStyle(e);
  const r = e.getBoundingClientRect();
  const width = parseFloat(s.outlineWidth) || 0;
  const x = r.left - (parseFloat(s.outlineOffset) || 0) - width / 2;
  const colour = (s.outlineColor.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
  return { x: Math.floor(x * devicePixelRatio), y: Math.floor((r.top + r.bottom) / 2 * devicePixelRatio),
           colour };
)JS");

// An empty list gives an empty string, which is what the tests compare with. Otherwise each item
// starts on its own indented line, so a failure prints one finding per line.
std::string lines_of(const Json& list) {
  std::string text;
  for (const Json& item : list) {
    text += "\n  " + (item.is_string() ? item.get<std::string>() : item.dump());
  }
  return text;
}

// A test calls start() to launch the program with chosen desktop settings, then first_run() or
// open_chat() to bring the page to a known view, and then drives it through run() and press().
// Each reload throws away the page's globals, so these helpers load kPageHelpers again after it.
// An ASSERT inside a helper ends only that helper; the test itself goes on with the failure
// recorded.
class AccessibilityTest : public ::testing::Test {
protected:
  void SetUp() override {
    install_fake_api();
    const std::string endpoint = TestWorld::get().api().base_url() + kApiRoot;
    // Set before start() launches the program, because a process keeps the environment it was
    // given at launch. The final 1 replaces a value left by an earlier test.
    setenv("QUENBRIX_E2E_EXTRA_ENV", ("PENNORK_ENDPOINT=" + endpoint).c_str(), 1);
  }

  // The pointer is null when a test ended before start() made a session.
  void TearDown() override { end_chat_page_test(session_.get(), HasFailure()); }

  // The program as the desktop's settings say: dark colours, animations on or off. The web
  // view reports both to the page as prefers-color-scheme and prefers-reduced-motion.
  void start(bool dark, bool animations = true) {
    // Ends the previous program before its settings file is rewritten. Without this the assignment
    // below would build the new session on the same profile while the old one still existed.
    session_.reset();
    const fs::path gtk = profile_.home() / ".config/gtk-3.0";
    fs::create_directories(gtk);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the program starts and can read it.
    std::ofstream(gtk / "settings.ini", std::ios::trunc)
        << "[Settings]\ngtk-application-prefer-dark-theme=" << (dark ? "true" : "false")
        << "\ngtk-enable-animations=" << (animations ? "true" : "false") << "\n";
    session_ = std::make_unique<AppSession>(profile_, app_binary());
    // Both settings are checked from inside the page. If they did not arrive, the dark pass would
    // quietly repeat the light one, and the reduced-motion test would prove nothing.
    ASSERT_EQ(run("return matchMedia('(prefers-color-scheme: dark)').matches;"), dark);
    ASSERT_EQ(run("return matchMedia('(prefers-reduced-motion: reduce)').matches;"), !animations);
    run(kPageHelpers);
  }

  // The page from its start decision afresh, without a stored key and without the flags.
  void first_run() {
    // The key goes before the reload, since the page picks its first view while it starts.
    session_->invoke("delete_api_key");
    // The marker lives on the old document's window and disappears with it. The wait below can
    // therefore be met only by the new page, not by the old one just before it unloads.
    run("localStorage.clear(); window.__before_reload = true; location.reload();");
    ASSERT_TRUE(session_->wait_for("!window.__before_reload && !!window.__QUENBRIX__ && "
                                   "!!document.querySelector('#app > :not(.center)')"));
    run(kPageHelpers);
  }

  // A new chat view with a key stored.
  void open_chat() {
    // The key and the seenOverview flag are both in place before the reload, so that the page
    // starts directly in the chat, where the wait below looks for the composer.
    ASSERT_TRUE(session_->invoke("save_api_key", {{"key", kKey}}).ok);
    run("localStorage.setItem('seenOverview', '1'); window.__before_reload = true; "
        "location.reload();");
    ASSERT_TRUE(session_->wait_for("!window.__before_reload && !!window.__QUENBRIX__ && "
                                   "!!document.querySelector('.composer textarea')"));
    run(kPageHelpers);
  }

  // The script is a function body: it needs its own return to give a value, and it reads args as
  // arguments[0] and so on.
  Json run(const std::string& script, const Json& args = Json::array()) {
    return session_->run(script, args);
  }

  // Records a failure but lets the test go on. Where later steps make no sense without the
  // condition, the tests assert on wait_for themselves.
  void expect_shown(const std::string& expression, std::chrono::milliseconds timeout = 10s) {
    EXPECT_TRUE(session_->wait_for(expression, timeout)) << expression;
  }

  // Sends a message from the composer and waits for its turn to end.
  void ask(const std::string& question) {
    // The send button already reads "Send message" before anything is sent, so its title alone
    // would end the wait at once. With one reply on the page, the wait needs a second one and the
    // button back in its idle state.
    const Json before = run("return document.querySelectorAll('.msg.assistant').length;");
    run("__e2e.type('.composer textarea', arguments[0]); __e2e.enter('.composer textarea');",
        Json::array({question}));
    expect_shown("document.querySelectorAll('.msg.assistant').length > " + before.dump() +
                     " && !!document.querySelector('button.send[title=\"Send message\"]')",
                 20s);
  }

  void open_sidebar() {
    // The toggle would close a sidebar that is already open, so it is clicked only when there is
    // none. This makes the call harmless to repeat.
    if (run("return !document.querySelector('aside.history');") == true) {
      run("document.querySelector('.hist-toggle').click();");
    }
    expect_shown("!!document.querySelector('aside.history')");
  }

  // axe-core's findings on what the window shows now, as lines.
  std::string axe_violations() {
    // The script is loaded once per document and is gone after a reload, so the type check decides
    // whether it has to be injected again. The added return gives the driver a plain value to send
    // back.
    if (run("return typeof window.axe;") != "object") {
      run(read_file_text(QUENBRIX_AXE_SCRIPT) + "\nreturn true;");
    }
    // The second callback runs only after a frame has been produced, so a change made just before
    // is styled and laid out when the rules are run.
    session_->run_async("requestAnimationFrame(() => requestAnimationFrame(() => done()));");
    return lines_of(session_->run_async(kRunAxe));
  }

  void expect_no_violation(const std::string& view, bool dark) {
    const std::string found = axe_violations();
    EXPECT_EQ(found, "") << view << (dark ? " (dark)" : " (light)") << ":" << found;
  }

  // A screenshot once the window has painted what the page shows now.
  void screenshot(const std::string& name) {
    session_->run_async("requestAnimationFrame(() => requestAnimationFrame(() => done()));");
    // The frame callbacks speak for the page only. The pause gives the X window time to receive
    // what was painted.
    std::this_thread::sleep_for(300ms);
    session_->screenshot_window(name);
  }

  void resize(int width, int height) {
    // Resizing is asynchronous, so the wait below holds the test until the page itself reports the
    // size. It compares the inner size exactly, which means the size passed here is that of the
    // page area.
    session_->driver().set_window_rect(width, height);
    EXPECT_TRUE(session_->wait_for("innerWidth === " + std::to_string(width) +
                                   " && innerHeight === " + std::to_string(height)))
        << "the window is " << run("return innerWidth + 'x' + innerHeight;");
  }

  // Gives the tag with its classes, such as "button.proj-add", or just "textarea" for an element
  // without a class. It reads 'body' when nothing in particular has focus. Some tests compare this
  // text exactly, so a new class on such an element changes the expected value.
  std::string active_element() {
    const Json found = run("const e = document.activeElement;"
                           "return !e || e === document.body ? 'body' : e.tagName.toLowerCase() +"
                           " (e.className ? '.' + String(e.className).trim().split(/\\s+/)"
                           ".join('.') : '');");
    return found.get<std::string>();
  }

  // What the window shows where the focused element's ring should be: the style alone does
  // not tell, since the web view draws no outline on some elements.
  void expect_ring_drawn(const std::string& what) {
    // The point lies in the middle of the outline's thickness. With a left edge at 100, an offset
    // of 2 and a width of 2, the ring covers 96 to 98 and x is 97, which is then multiplied by the
    // device pixel ratio.
    const Json point = run(kRingPoint);
    // The colour is the first three numbers of the computed outline colour, leaving out any alpha.
    // Fewer than three would make the channel loop below read past the end.
    ASSERT_EQ(point["colour"].size(), 3U) << what << ": " << point.dump();
    const std::optional<X11Window> window = find_window(session_->display(), kWindowTitle);
    ASSERT_TRUE(window.has_value());
    unsigned long shown = 0;
    const auto ring_shown = [&] {
      const std::optional<unsigned long> pixel =
          pixel_at(session_->display(), window->id, point["x"], point["y"]);
      // An unreadable pixel is stored as 0, which could pass for a black ring; the has_value() at
      // the end of the lambda rules that out.
      shown = pixel.value_or(0);
      for (int channel = 0; channel < 3; ++channel) {
        // The pixel is packed as red, green and blue from the high byte down, so the shifts are
        // 16, 8 and 0. Each channel may be off by 40: a ring value of 107 accepts 67 to 147.
        const int value = static_cast<int>((shown >> (16 - 8 * channel)) & 0xFF);
        if (std::abs(value - point["colour"][channel].get<int>()) > 40) {
          return false;
        }
      }
      return pixel.has_value();
    };
    // Until the window has painted it; the limit only ends a failing test.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!ring_shown() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(50ms);
    }
    // Room for the hash sign, six digits and the terminating zero. The mask below keeps the number
    // to six digits even if the pixel has higher bits set.
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%06lx", shown & 0xFFFFFF);
    EXPECT_TRUE(ring_shown()) << what << ": the ring's colour is " << point["colour"].dump()
                              << ", the window shows " << hex << " at " << point["x"] << ","
                              << point["y"];
  }

  // The keys go through the driver to whatever has focus, unlike the page helpers, which address
  // an element by selector. That makes this the way to test where focus really is.
  void press(const std::vector<std::string>& keys, bool shift = false) {
    session_->driver().press_keys(keys, shift);
  }

  // Declared before session_ so that it is destroyed after it: the program is gone before its
  // profile is.
  TestProfile profile_;
  std::unique_ptr<AppSession> session_;
};

// One walk through the program per colour scheme. The order matters: the first three views are
// reached without a key, and the later ones build on the chat, the artifact and the sidebar that
// earlier steps left open.
TEST_F(AccessibilityTest, AxeFindsNothingOnAnyViewInLightAndDark) {
  for (const bool dark : {false, true}) {
    start(dark);
    first_run();
    ASSERT_TRUE(session_->wait_for("!!__e2e.find('h1', 'Welcome to Quenbrix 👋')"));
    // Has to come before the first expect_no_violation(), which puts axe into the page itself.
    EXPECT_EQ(run("return typeof window.axe;"), "undefined") << "axe-core is in the page's script";
    expect_no_violation("welcome page", dark);
    run("__e2e.click('.skip-row button');");
    ASSERT_TRUE(session_->wait_for("!!__e2e.find('button.primary', 'Start chatting →')"));
    expect_no_violation("guide", dark);
    run("__e2e.click('button.primary', 'Start chatting →');");
    ASSERT_TRUE(session_->wait_for("!!document.querySelector('.no-key-banner')"));
    expect_no_violation("chat without a key", dark);

    // The reload in here also drops axe from the page, and the next check loads it again.
    open_chat();
    expect_no_violation("empty chat", dark);
    ask(kArtifactQuestion);
    expect_shown("!!document.querySelector('.artifact-panel .artifact-frame')");
    expect_no_violation("reply with its artifact panel", dark);
    open_sidebar();
    expect_shown("document.querySelectorAll('.history-item').length > 0");
    expect_no_violation("sidebar", dark);

    run("document.querySelector('.proj-add').click();");
    expect_shown("!!document.querySelector('.modal')");
    expect_no_violation("project dialog", dark);
    run("__e2e.click('.modal-foot button', 'Cancel');");
    expect_shown("!document.querySelector('.modal')");

    // A second message and a new chat lead to the memory toast. The facts come from kFacts, which
    // answer_chat() returns when it sees the extraction prompt.
    ask("I prefer short answers");
    run("__e2e.click('.new-chat');");
    expect_shown("!!document.querySelector('.mem-toast')");
    expect_no_violation("memory toast", dark);
    // The toast floats, so this run matters for the part of the script that asks which element is
    // on top in the middle of each header and composer button. A toast lying over one is reported
    // as covering it.
    EXPECT_EQ(lines_of(run(kLayoutFaults)), "") << "with the memory toast";
    screenshot(std::string("a11y-memory-toast-") + (dark ? "dark" : "light"));
    // Dismissed so that it does not stay around for the settings check.
    run("__e2e.click('.mem-toast button', 'Not now');");

    run("__e2e.click('.header-actions button', 'Settings');");
    ASSERT_TRUE(session_->wait_for("!!__e2e.find('h1', 'Settings')"));
    // The content of a closed section is not rendered, so the rules would pass over it. Opening
    // them all brings every control on the page into the check.
    run("document.querySelectorAll('details').forEach((d) => (d.open = true));");
    expect_shown("document.querySelectorAll('details:not([open])').length === 0");
    expect_no_violation("settings page, every section open", dark);
    screenshot(std::string("a11y-settings-") + (dark ? "dark" : "light"));
    session_->close();
  }
}

// Two colour schemes, three sizes and four combinations of sidebar and panel give 24 layouts. Each
// has its own screenshot name, so none overwrites another.
TEST_F(AccessibilityTest, AtEveryAllowedSizeTheComposerShowsAndNoControlsOverlap) {
  for (const bool dark : {false, true}) {
    start(dark);
    open_chat();
    ask(kArtifactQuestion);
    expect_shown("!!document.querySelector('.artifact-panel')");
    open_sidebar();
    // Each round expects the sidebar and the panel both open at its start. The steps below close
    // and reopen them in turn, and the last one restores that state for the next size.
    for (const auto& [width, height] : {std::pair{560, 480}, {900, 720}, {1280, 900}}) {
      resize(width, height);
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      screenshot("a11y-layout-" + size + (dark ? "-dark" : "-light"));
      // The script compares the visible parts of the controls, after clipping by their ancestors.
      // Two of them overlap when they share more than 1 pixel both ways: edges at 200 and 198 in
      // the same row are a fault, 200 and 199.5 are not. Being clipped by a scrolling area is
      // allowed; being clipped by anything else is reported as cut off. The composer must also
      // show at least 120 pixels of its width.
      EXPECT_EQ(lines_of(run(kLayoutFaults)), "") << size << " with the sidebar and the panel";
      // The panel alone, neither, and the sidebar alone.
      run("document.querySelector('.hist-toggle').click();");
      // Waits until the sidebar has left the page, so that the layout is not measured halfway
      // through the change.
      expect_shown("!document.querySelector('aside.history')");
      screenshot("a11y-layout-" + size + "-panel" + (dark ? "-dark" : "-light"));
      EXPECT_EQ(lines_of(run(kLayoutFaults)), "") << size << " with the panel";
      run("__e2e.click('.artifact-panel button', 'Close ×');");
      expect_shown("!document.querySelector('.artifact-panel')");
      screenshot("a11y-layout-" + size + "-neither" + (dark ? "-dark" : "-light"));
      EXPECT_EQ(lines_of(run(kLayoutFaults)), "") << size << " with neither";
      run("document.querySelector('.hist-toggle').click();");
      expect_shown("!!document.querySelector('aside.history')");
      screenshot("a11y-layout-" + size + "-sidebar" + (dark ? "-dark" : "-light"));
      EXPECT_EQ(lines_of(run(kLayoutFaults)), "") << size << " with the sidebar";
      // Brings the panel back while the sidebar is open, which is the state the next size starts
      // from.
      run("__e2e.click('.header-actions button', 'Artifacts');");
      expect_shown("!!document.querySelector('.artifact-panel')");
    }
    session_->close();
  }
}

TEST_F(AccessibilityTest, TabStaysInTheProjectDialogAndEscapeGivesFocusBackToPlus) {
  start(false);
  open_chat();
  open_sidebar();
  // Opened from the keyboard with focus on the plus button, so there is a definite element for
  // Escape to give focus back to.
  run("document.querySelector('.proj-add').focus();");
  press({WebDriverClient::kEnter});
  ASSERT_TRUE(session_->wait_for("!!document.querySelector('.modal')"));
  EXPECT_TRUE(
      session_->wait_for("document.querySelector('.modal').contains(document.activeElement)"))
      << "focus is on " << active_element();
  // Records each focus that lands outside the dialog, even for a moment. Looking only at the final
  // position would miss focus that slipped out and came back.
  run("window.__focus_outside = [];"
      "document.addEventListener('focusin', (event) => {"
      "  if (!event.target.closest('.modal')) __focus_outside.push(event.target.outerHTML.slice(0, 80));"
      "});");
  // Fourteen steps forward and fourteen back pass both ends of the dialog if it has fewer stops
  // than that, so wrapping is tried in both directions.
  press(std::vector<std::string>(14, WebDriverClient::kTab));
  press(std::vector<std::string>(14, WebDriverClient::kTab), true);
  EXPECT_EQ(lines_of(run("return __focus_outside;")), "");
  // Needed besides the list above, because focus falling back to the body fires no focusin and
  // would leave that list empty.
  EXPECT_EQ(run("return document.querySelector('.modal').contains(document.activeElement);"),
            true)
      << "focus is on " << active_element();

  press({WebDriverClient::kEscape});
  ASSERT_TRUE(session_->wait_for("!document.querySelector('.modal')"));
  // Read once, without waiting: focus has to be on the button by the time the dialog is gone.
  EXPECT_EQ(active_element(), "button.proj-add");
}

TEST_F(AccessibilityTest, ViewsOpenWithFocusWhereTheUserTypesAndStopGivesItToTheComposer) {
  start(false);
  first_run();
  ASSERT_TRUE(session_->wait_for("!!__e2e.find('h1', 'Welcome to Quenbrix 👋')"));
  EXPECT_TRUE(
      session_->wait_for("document.activeElement === document.querySelector('.field input')"))
      << "focus is on " << active_element();
  // Typed through the driver with no element named, so the text arrives only if the field truly
  // has focus.
  press({"a", "b", "c"});
  EXPECT_EQ(run("return document.querySelector('.field input').value;"), "abc");

  run("__e2e.click('.skip-row button');");
  ASSERT_TRUE(session_->wait_for("!!__e2e.find('button.primary', 'Start chatting →')"));
  // This view is expected to put focus on its heading, not on a field. The settings view further
  // down is checked with the same selector.
  EXPECT_TRUE(
      session_->wait_for("document.activeElement === document.querySelector('.onboarding h1')"))
      << "focus is on " << active_element();

  run("__e2e.click('button.primary', 'Start chatting →');");
  ASSERT_TRUE(session_->wait_for("!!document.querySelector('.composer textarea')"));
  EXPECT_TRUE(
      session_->wait_for("document.activeElement === document.querySelector('.composer textarea')"))
      << "focus is on " << active_element();
  press({"h", "i"});
  EXPECT_EQ(run("return document.querySelector('.composer textarea').value;"), "hi");
  run("__e2e.click('.header-actions button', 'Settings');");
  ASSERT_TRUE(session_->wait_for("!!__e2e.find('h1', 'Settings')"));
  EXPECT_TRUE(
      session_->wait_for("document.activeElement === document.querySelector('.onboarding h1')"))
      << "focus is on " << active_element();

  // A long reply, stopped from the keyboard.
  open_chat();
  EXPECT_TRUE(
      session_->wait_for("document.activeElement === document.querySelector('.composer textarea')"))
      << "focus is on " << active_element();
  run("__e2e.type('.composer textarea', arguments[0]);", Json::array({kLongQuestion}));
  press({WebDriverClient::kEnter});
  // One button serves for sending and stopping, told apart by its title. Pressing it before it has
  // changed would not test stopping.
  ASSERT_TRUE(session_->wait_for("!!document.querySelector('button.send[title=\"Stop generating\"]')"));
  run("document.querySelector('button.send').focus();");
  press({WebDriverClient::kEnter});
  // The reply needs at least 60 s to run out by itself, so reaching the idle state within 20 s
  // shows that the key press stopped it.
  ASSERT_TRUE(session_->wait_for("!!document.querySelector('button.send[title=\"Send message\"]')",
                                 20s));
  // The button had focus when it was pressed, so this shows that focus was moved and did not
  // simply stay.
  EXPECT_EQ(active_element(), "textarea");
}

TEST_F(AccessibilityTest, ClosingWhatHasFocusLeavesItOnTheControlThatBringsItBack) {
  start(false);
  open_chat();
  ask(kArtifactQuestion);
  ASSERT_TRUE(session_->wait_for("!!document.querySelector('.artifact-panel')"));
  // The close button itself holds focus when it disappears. Unless the page moves focus on
  // purpose, it would drop to the body.
  run("__e2e.find('.artifact-panel button', 'Close ×').focus();");
  press({WebDriverClient::kEnter});
  ASSERT_TRUE(session_->wait_for("!document.querySelector('.artifact-panel')"));
  EXPECT_TRUE(session_->wait_for(
      "document.activeElement === __e2e.find('.header-actions button', 'Artifacts')"))
      << "focus is on " << active_element();

  open_sidebar();
  // The test has its own profile and has asked one question, so there is exactly one chat.
  // Deleting it leaves no other entry to take the focus, and the new-chat button is expected to
  // get it.
  expect_shown("document.querySelectorAll('.history-item').length === 1");
  run("document.querySelector('.history-del').focus();");
  press({WebDriverClient::kEnter});
  ASSERT_TRUE(session_->wait_for("document.querySelectorAll('.history-item').length === 0"));
  EXPECT_TRUE(session_->wait_for("document.activeElement === document.querySelector('.new-chat')"))
      << "focus is on " << active_element();
}

TEST_F(AccessibilityTest, FocusRingsOfTheSidebarTheArtifactFrameAndTheSettingsShowWhole) {
  start(false);
  open_chat();
  ask(kArtifactQuestion);
  ASSERT_TRUE(session_->wait_for("!!document.querySelector('.artifact-frame')"));
  open_sidebar();
  expect_shown("document.querySelectorAll('.history-item').length === 1");
  // The script is a function body with several returns, while wait_for takes an expression, so it
  // is wrapped in a function that is called on the spot. An empty answer means that the ring is
  // whole.
  const std::string ring_whole = std::string("(() => {") + kRingFault + "})() === ''";
  // Each reached by Tab from the control before it, as a keyboard user reaches it.
  for (const auto& [before, focused] :
       {std::pair{".history-open", ".history-del"},
        {".artifact-actions button:last-child", ".artifact-frame"}}) {
    run("document.querySelector(arguments[0]).focus();", Json::array({before}));
    press({WebDriverClient::kTab});
    ASSERT_TRUE(session_->wait_for(std::string("document.activeElement === document.querySelector('") +
                                   focused + "')"))
        << focused << ": focus is on " << active_element();
    // Two checks that complement each other: this one works from computed styles and finds a ring
    // cut by an ancestor, and the next reads the screen to see that the ring is painted at all.
    // For the artifact frame both look at the box around it.
    EXPECT_TRUE(session_->wait_for(ring_whole)) << focused << ": " << run(kRingFault);
    expect_ring_drawn(focused);
    // Adding 1 to the character pointer skips the selector's dot, so ".history-del" gives
    // "a11y-ring-history-del".
    screenshot(std::string("a11y-ring-") + (focused + 1));
  }
  run("document.activeElement.blur(); __e2e.click('.header-actions button', 'Settings');");
  ASSERT_TRUE(session_->wait_for("!!__e2e.find('h1', 'Settings')"));
  // The button stands before the first settings section in the tab order, so a single Tab has to
  // land on that section's summary.
  run("__e2e.find('.guide-link button').focus();");
  press({WebDriverClient::kTab});
  ASSERT_TRUE(session_->wait_for("document.activeElement.tagName === 'SUMMARY'"))
      << "focus is on " << active_element();
  EXPECT_TRUE(session_->wait_for(ring_whole)) << "the first settings section: " << run(kRingFault);
  expect_ring_drawn("the first settings section");
  screenshot("a11y-ring-settings-section");
}

TEST_F(AccessibilityTest, WithAnimationsOffNothingMovesLongerThanAHundredthOfASecond) {
  // First with animations on, so the check is seen to find the page's motion at all.
  for (const bool animations : {true, false}) {
    start(false, animations);
    open_chat();
    run("__e2e.type('.composer textarea', arguments[0]); __e2e.enter('.composer textarea');",
        Json::array({kLongQuestion}));
    // The reply must still be streaming while motion is looked for, because the running dot in the
    // sidebar is what the first pass expects to find.
    ASSERT_TRUE(session_->wait_for("!!document.querySelector('button.send[title=\"Stop generating\"]')"));
    open_sidebar();
    expect_shown("!!document.querySelector('.run-dot')");
    // An animation's duration is multiplied by its repeat count, so an infinite one is reported
    // however short each round is. A transition of "150ms" counts as 0.15 s and is reported, while
    // "0.01ms" is not. Running animations are measured in milliseconds, hence their limit of 10
    // for the same hundredth of a second.
    const std::string found = lines_of(run(kLongMotions));
    if (animations) {
      // Only the dot is required by name; other motion may be in the list as well.
      EXPECT_NE(found.find("animation span.run-dot"), std::string::npos) << found;
    } else {
      EXPECT_EQ(found, "");
    }
    // Stops the long reply so that the program is idle before it is closed and the second pass
    // starts.
    run("document.querySelector('button.send').click();");
    ASSERT_TRUE(session_->wait_for("!!document.querySelector('button.send[title=\"Send message\"]')",
                                   20s));
    session_->close();
  }
}

} // namespace
} // namespace quenbrix::e2e
