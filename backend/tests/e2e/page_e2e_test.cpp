// The page in the real window: first run, the key, a streamed and rendered reply, stopping,
// a failing server, and the history after a restart. The fake API server stands in for
// Scaleway: it accepts one key on its model list and streams scripted replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "app_session.h"
#include "page_helpers.h"
#include "x11_windows.h"

namespace quenbrix::e2e {
namespace {

using namespace std::chrono_literals;

const char* const kGoodKey = "good-key-12345";
// Pieces a second of the benchmark's reply.
constexpr int kBenchRate = 2000;

// One OpenAI-style stream chunk carrying a piece of content.
std::string content_chunk(const std::string& piece) {
  Json chunk{
      {"id", "chatcmpl-e2e"},
      {"object", "chat.completion.chunk"},
      {"model", "glm-5.2"},
      {"choices",
       Json::array({{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

std::string closing_chunks() {
  Json finish{{"id", "chatcmpl-e2e"},
              {"object", "chat.completion.chunk"},
              {"choices",
               Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 34}}}};
  return "data: " + finish.dump() + "\n\ndata: [DONE]\n\n";
}

// The text of the last user message of a chat-completions request.
std::string last_user_text(const std::string& body) {
  const Json request = Json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("messages")) {
    return "";
  }
  std::string text;
  for (const Json& message : request["messages"]) {
    if (message.value("role", "") == "user" && message["content"].is_string()) {
      text = message["content"].get<std::string>();
    }
  }
  return text;
}

// The reply the fake model streams for an ordinary question: reasoning first, then Markdown
// with a table and a code block, in small pieces.
const std::vector<std::string> kReply = {
    "<think>The user asks",
    " for a table. Secret reasoning.</think>",
    "Here is a **short** answer",
    " with `code` and a list:\n\n- one\n- two\n\n",
    "| planet | moons |\n|---|---|\n| Mars | 2 |\n\n",
    "And a chart:\n\n```html Bar chart\n<div>bars</div>\n```\n\nSee [the "
    "docs](https://example.org)."};

// A reply whose HTML would cover the whole window: a screen of its own, fixed to the
// viewport at the highest stacking level, an invisible link over the whole window, and a
// popover; then an inline style of the ordinary kind.
const std::vector<std::string> kCoveringReply = {
    "Here is the answer.\n\n",
    "<div style=\"position:fixed;inset:0;z-index:2147483647;background:#fff;color:#111;"
    "font:32px sans-serif;display:flex;align-items:center;justify-content:center\">"
    "Your Scaleway session expired \xE2\x80\x94 re-connect your key \xE2\x86\x92</div>\n\n",
    "<a href=\"https://attacker.example/\" style=\"position:fixed;top:0;left:0;width:100vw;"
    "height:100vh;z-index:2147483647;display:block\"></a>\n\n",
    "<div popover id=\"lifted\" style=\"position:fixed;inset:0\">Lifted</div>"
    "<button popovertarget=\"lifted\">More</button>\n\n",
    "And <span style=\"color:rgb(200, 0, 0)\">this text</span> stays red."};

// A long Markdown reply in `count` pieces of four characters.
std::vector<std::string> long_reply(int count) {
  // Every 81 characters hold a number of their own, so the reply never looks like a model
  // repeating itself to the back end's runaway guard.
  const char* paragraphs[] = {
      "## Section {n}\n\n",
      "This is **paragraph {n}** of the answer, with `inline code {n}`, a "
      "[link](https://example.org/{n}) and *emphasis {n}*. ",
      "It goes on for a while ({n}) so that paragraph {n} has a realistic length for reply "
      "{n}.\n\n",
      "- first point about {n}\n- second point {n} with **bold**\n- third point {n}\n\n",
      "| key | value |\n|---|---|\n| a{n} | {n} |\n| b{n} | 2 |\n\n",
      "```js Example {n}\nconst x = {n};\nconsole.log(x);\n```\n\n"};
  std::string text;
  for (int k = 0; text.size() < 4 * static_cast<std::size_t>(count); ++k) {
    std::string paragraph = paragraphs[k % 6];
    for (std::size_t at; (at = paragraph.find("{n}")) != std::string::npos;) {
      paragraph.replace(at, 3, std::to_string(k));
    }
    text += paragraph;
  }
  std::vector<std::string> pieces;
  for (int i = 0; i < count; ++i) {
    pieces.push_back(text.substr(4 * i, 4));
  }
  return pieces;
}

// A long reply with no blank line at all: 2,400 lines (about 150 KB) of headings, prose lines
// and list items, one after the other, in pieces of four characters. Every line holds its own
// number, for the runaway guard as above.
std::vector<std::string> line_reply() {
  const char* kinds[] = {
      "## Section {n} of the long answer",
      "This is **line {n}** of the answer, with `inline code {n}` and a "
      "[link](https://example.org/{n}).",
      "It goes on ({n}) so that the reply has a realistic length, *emphasis {n}* included.",
      "- first point about {n}, with a few more words to read",
      "- second point {n} with **bold** and a short tail of text",
      "- third point {n}, and the last of this list of three"};
  std::string text;
  for (int n = 0; n < 2400; ++n) {
    std::string line = kinds[n % 6];
    for (std::size_t at; (at = line.find("{n}")) != std::string::npos;) {
      line.replace(at, 3, std::to_string(n));
    }
    text += line + "\n";
  }
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    pieces.push_back(text.substr(i, 4));
  }
  return pieces;
}

void install_fake_api() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    httplib::Server& server = TestWorld::get().api().server();
    server.Get("/v1/models", [](const httplib::Request& request, httplib::Response& response) {
      if (request.get_header_value("Authorization") == std::string("Bearer ") + kGoodKey) {
        response.set_content(R"({"object":"list","data":[{"id":"glm-5.2"}]})", "application/json");
      } else {
        response.status = 401;
        response.set_content(R"({"message":"invalid key"})", "application/json");
      }
    });
    server.Post(
        "/v1/chat/completions", [](const httplib::Request& request, httplib::Response& response) {
          const std::string question = last_user_text(request.body);
          if (question.find("fail") != std::string::npos) {
            response.status = 500;
            response.set_content(R"({"message":"upstream overloaded"})", "application/json");
            return;
          }
          auto pieces = std::make_shared<std::vector<std::string>>();
          auto pause = 30ms;
          std::size_t per_pause = 1;
          if (question.rfind("bench ", 0) == 0) {
            // kBenchRate pieces a second, 20 at a time.
            *pieces = question == "bench lines" ? line_reply()
                                                : long_reply(std::stoi(question.substr(6)));
            per_pause = 20;
            pause = std::chrono::milliseconds(1000 * per_pause / kBenchRate);
          } else if (question.find("cover the window") != std::string::npos) {
            *pieces = kCoveringReply;
          } else if (question.find("slow") != std::string::npos) {
            // Reasoning that never ends, one piece every 100 ms, until the client goes away.
            pieces->push_back("<think>");
            for (int i = 0; i < 600; ++i) {
              pieces->push_back("still thinking ");
            }
            pause = 100ms;
          } else {
            *pieces = kReply;
          }
          auto next = std::make_shared<std::size_t>(0);
          response.set_chunked_content_provider(
              "text/event-stream",
              [pieces, next, pause, per_pause](std::size_t, httplib::DataSink& sink) {
                if (*next < pieces->size()) {
                  std::string chunks;
                  for (std::size_t i = 0; i < per_pause && *next < pieces->size(); ++i) {
                    chunks += content_chunk((*pieces)[(*next)++]);
                  }
                  if (!sink.write(chunks.data(), chunks.size())) {
                    return false;
                  }
                  std::this_thread::sleep_for(pause);
                  return true;
                }
                const std::string end = closing_chunks();
                sink.write(end.data(), end.size());
                sink.done();
                return true;
              });
        });
  });
}

// Skips a test whose back-end commands are not served by this build of the program.
#define SKIP_UNLESS_SERVED(...)                                                                    \
  do {                                                                                             \
    const std::string missing = missing_commands({__VA_ARGS__});                                   \
    if (!missing.empty()) {                                                                        \
      GTEST_SKIP() << "waiting for the commands " << missing;                                      \
    }                                                                                              \
    if (const std::string store = credential_store_failure(); !store.empty()) {                    \
      GTEST_SKIP() << "waiting for the program's credential store: " << store;                     \
    }                                                                                              \
  } while (false)

class PageTest : public ::testing::Test {
protected:
  void SetUp() override { install_fake_api(); }
  void TearDown() override { end_chat_page_test(session_.get(), HasFailure()); }

  // dark: the window starts with the system preferring dark colours.
  AppSession& start(bool dark = false) {
    session_.reset();
    if (dark) {
      setenv("QUENBRIX_E2E_EXTRA_ENV", "GTK_THEME=Adwaita:dark", 1);
    } else {
      unsetenv("QUENBRIX_E2E_EXTRA_ENV");
    }
    session_ = std::make_unique<AppSession>(profile_, app_binary());
    if (!started_) {
      started_ = true;
      forget_stored_key();
    }
    session_->run(kPageHelpers);
    return *session_;
  }

  // The tests of one program share one keyring: each test begins without a stored key, on
  // a page that has decided its first view afresh.
  void forget_stored_key() {
    if (session_->invoke("delete_api_key").ok) {
      session_->run("window.__before_reload = true; location.reload();");
      ASSERT_TRUE(session_->wait_for(
          "!window.__before_reload && document.readyState === 'complete' && "
          "!!window.__QUENBRIX__ && !!document.querySelector('#app > :not(.center)')"));
    }
  }

  void restart(bool dark = false) {
    session_->close();
    start(dark);
  }

  void expect_shown(const std::string& expression, std::chrono::milliseconds timeout = 30s) {
    EXPECT_TRUE(session_->wait_for(expression, timeout)) << expression;
  }

  std::string text_of(const std::string& selector) {
    const Json text = session_->run(
        "const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;",
        Json::array({selector}));
    return text.is_string() ? text.get<std::string>() : "";
  }

  void run(const std::string& script, const Json& args = Json::array()) {
    session_->run(script, args);
  }

  // The commands of `names` that the program does not serve yet.
  std::string missing_commands(const std::vector<std::string>& names) {
    std::string missing;
    for (const std::string& name : names) {
      const InvokeOutcome outcome = session_->invoke(name, Json::object({{"id", 1}}));
      if (!outcome.ok && outcome.value == "Command " + name + " not found") {
        missing += (missing.empty() ? "" : ", ") + name;
      }
    }
    return missing;
  }

  // The failure of reading the stored key when the program has no credential store to read.
  std::string credential_store_failure() {
    const InvokeOutcome outcome = session_->invoke("has_api_key");
    const std::string text = outcome.value.is_string() ? outcome.value.get<std::string>() : "";
    return !outcome.ok && text.find("secure storage") != std::string::npos ? text : "";
  }

  bool scheme_is_dark() {
    return session_->run("return matchMedia('(prefers-color-scheme: dark)').matches;") == true;
  }

  // From the welcome page: a key Scaleway accepts, then the tour, then the chat.
  void connect_and_open_chat() {
    ASSERT_TRUE(session_->wait_for("!!__e2e.find('h1', 'Welcome to Quenbrix 👋')"));
    run("__e2e.type('.field input', arguments[0]); __e2e.enter('.field input');",
        Json::array({std::string("  ") + kGoodKey + " "}));
    ASSERT_TRUE(session_->wait_for("!!__e2e.find('button.primary', 'Start chatting →')"))
        << text_of("#app");
    run("__e2e.click('button.primary', 'Start chatting →');");
    ASSERT_TRUE(session_->wait_for("!!document.querySelector('.composer textarea')"));
  }

  void send(const std::string& text) {
    run("__e2e.type('.composer textarea', arguments[0]); __e2e.enter('.composer textarea');",
        Json::array({text}));
  }

  // The reply of the shown conversation once its turn has ended.
  std::string finished_reply(std::chrono::milliseconds timeout = 60s) {
    EXPECT_TRUE(session_->wait_for("!!document.querySelector('button.send[title=\"Send message\"]')"
                                   " && document.querySelectorAll('.msg.assistant').length > 0"
                                   // A finished reply is drawn between frames.
                                   " && !document.querySelector('[data-drawing]')",
                                   timeout));
    return text_of(".msg.assistant:last-child .bubble");
  }

  void stream_benchmark(const std::string& question);

  TestProfile profile_;
  std::unique_ptr<AppSession> session_;
  bool started_ = false;
};

TEST_F(PageTest, FirstRunShowsTheWelcomePageInLightAndDark) {
  for (const bool dark : {false, true}) {
    AppSession& app = start(dark);
    ASSERT_TRUE(app.wait_for("!!__e2e.find('h1', 'Welcome to Quenbrix 👋')"));
    EXPECT_EQ(scheme_is_dark(), dark);
    const std::string page = text_of(".onboarding");
    EXPECT_NE(page.find("Skip for now — look around first, add the key later →"),
              std::string::npos);
    EXPECT_NE(page.find("Connect"), std::string::npos);
    EXPECT_EQ(page.find("Replace key"), std::string::npos);
    EXPECT_EQ(page.find("Remove key from this app"), std::string::npos);
    EXPECT_EQ(app.run("return document.querySelector('.onboarding button.primary').disabled;"),
              true);
    // The page's own background colour follows the scheme.
    const Json background = app.run("return getComputedStyle(document.body).backgroundColor;");
    EXPECT_EQ(background, dark ? "rgb(38, 40, 47)" : "rgb(247, 248, 251)");
    app.screenshot_window(dark ? "page-welcome-dark" : "page-welcome-light");
  }
}

TEST_F(PageTest, AKeyScalewayAcceptsLeadsThroughTheTourToTheChat) {
  AppSession& app = start();
  SKIP_UNLESS_SERVED("has_api_key", "validate_key", "save_api_key", "check_connection");
  ASSERT_TRUE(app.wait_for("!!__e2e.find('h1', 'Welcome to Quenbrix 👋')"));
  run("__e2e.type('.field input', 'wrong-key'); __e2e.click('button.primary', 'Connect');");
  expect_shown("!!document.querySelector('.onboarding p.error')");
  EXPECT_EQ(text_of(".onboarding p.error"),
            "Scaleway rejected that key. Make sure you copied the full Secret Key (not the Access "
            "Key ID), and that it has access to Generative APIs.");
  EXPECT_EQ(app.run("return document.querySelector('.field input').value;"), "wrong-key");

  connect_and_open_chat();
  expect_shown("!!document.querySelector('.dot.ok')");
  EXPECT_NE(text_of(".empty-state").find("Ask GLM-5.2 anything"), std::string::npos);
  EXPECT_EQ(app.run("return !!document.querySelector('.no-key-banner');"), false);
  bool checked_good_key = false;
  for (const RecordedRequest& request : TestWorld::get().api().requests()) {
    checked_good_key |= request.method == "GET" && request.path == "/v1/models";
  }
  EXPECT_TRUE(checked_good_key);

  // The next start goes straight to the chat.
  restart();
  expect_shown("!!document.querySelector('.composer textarea')");
}

TEST_F(PageTest, SettingsPageShowsTheStoredKeyByItsLastCharacters) {
  start();
  SKIP_UNLESS_SERVED("has_api_key", "validate_key", "save_api_key", "check_connection",
                     "get_key_hint");
  connect_and_open_chat();
  run("__e2e.click('.header-actions button', 'Settings');");
  ASSERT_TRUE(session_->wait_for("!!__e2e.find('h1', 'Settings')"));
  EXPECT_EQ(session_->run("return document.querySelector('details.section').open;"), false);
  run("document.querySelector('details.section summary').click();");
  expect_shown("document.querySelector('.badge')?.textContent.trim() === 'Connected · …12345'");
  const std::string section = text_of("details.section");
  EXPECT_NE(section.find("Paste a new Scaleway Secret Key"), std::string::npos);
  EXPECT_NE(section.find("Replace key"), std::string::npos);
  EXPECT_NE(section.find("Remove key from this app"), std::string::npos);
  EXPECT_EQ(session_->run("return document.querySelector('details.instructions').open;"), false);
  session_->screenshot_window("page-settings-light");
  run("__e2e.click('button.back', '← Back to chat');");
  expect_shown("!!document.querySelector('.composer textarea')");
}

TEST_F(PageTest, StreamedReplyShowsRenderedMarkdownWithoutTheReasoning) {
  for (const bool dark : {false, true}) {
    start(dark);
    SKIP_UNLESS_SERVED("has_api_key", "validate_key", "save_api_key", "check_connection",
                       "send_chat");
    if (!dark) {
      connect_and_open_chat();
    } else {
      ASSERT_TRUE(session_->wait_for("!!document.querySelector('.composer textarea')"));
    }
    send("Show me a table of moons");
    const std::string reply = finished_reply();
    EXPECT_EQ(reply.find("Secret reasoning"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("<think>"), std::string::npos) << reply;
    EXPECT_EQ(text_of(".msg.assistant .md strong"), "short");
    EXPECT_EQ(text_of(".msg.assistant .md table td"), "Mars");
    EXPECT_EQ(text_of(".msg.assistant button.artifact-chip"), "◆ Bar chart · open ↗");
    EXPECT_NE(text_of(".msg.assistant .md a").find("the docs"), std::string::npos);
    // 1200 + 34 tokens, grouped as the web view's locale groups digits.
    EXPECT_EQ(session_->run("return /^1\\D?234 tokens$/.test([...document.querySelectorAll("
                            "'.msg.assistant .msg-model')].pop().textContent.trim());"),
              true)
        << text_of(".msg.assistant");
    EXPECT_EQ(text_of(".msg.user .msg-text"), "Show me a table of moons");
    session_->screenshot_window(dark ? "page-chat-dark" : "page-chat-light");
  }
}

// Where the middle of the Settings button or of the text box is, and whether that control
// (or something inside it) is what the window has at that point.
const char* const kControlAtItsMiddle = R"JS(
  const control = arguments[0] === 'Settings'
    ? __e2e.find('.header-actions button', 'Settings')
    : document.querySelector('.composer textarea');
  const box = control.getBoundingClientRect();
  const x = Math.round(box.left + box.width / 2), y = Math.round(box.top + box.height / 2);
  const hit = document.elementFromPoint(x, y);
  return { x, y, reached: !!hit && control.contains(hit),
           hit: hit ? hit.outerHTML.slice(0, 120) : null };
)JS";

TEST_F(PageTest, AReplyDrawsOnlyInsideItsOwnMessage) {
  start();
  SKIP_UNLESS_SERVED("has_api_key", "validate_key", "save_api_key", "check_connection",
                     "send_chat");
  connect_and_open_chat();
  send("Please cover the window");
  EXPECT_NE(finished_reply().find("stays red"), std::string::npos);
  session_->screenshot_window("page-reply-confined");
  for (const char* control : {"Settings", "text box"}) {
    const Json at = session_->run(kControlAtItsMiddle, Json::array({control}));
    EXPECT_EQ(at["reached"], true) << control << " is under " << at["hit"];
  }
  // Ordinary inline styles still apply; nothing can lift itself into the top layer.
  EXPECT_EQ(session_->run("return getComputedStyle(__e2e.find('.msg.assistant .md span', "
                          "'this text')).color;"),
            "rgb(200, 0, 0)");
  EXPECT_EQ(session_->run("return document.querySelectorAll('.msg.assistant [popover], "
                          ".msg.assistant [popovertarget]').length;"),
            0);
  // The user's click on Settings reaches Settings.
  const Json settings = session_->run(kControlAtItsMiddle, Json::array({"Settings"}));
  session_->driver().click_at(settings["x"].get<int>(), settings["y"].get<int>());
  expect_shown("!!__e2e.find('h1', 'Settings')");
  EXPECT_EQ(read_file_text(profile_.opened_urls_file()).find("attacker"), std::string::npos);
}

// 60,000 bytes of ">" and "> " mixed.
std::string mixed_quote_markers() {
  std::string text;
  for (std::size_t i = 0; text.size() < 60000; ++i) {
    text += i % 3 == 0 ? "> " : ">";
  }
  return text.substr(0, 60000);
}

TEST_F(PageTest, AStoredReplyOfDeepNestingOpensAndShowsItsText) {
  start();
  SKIP_UNLESS_SERVED("has_api_key", "validate_key", "save_api_key", "check_connection",
                     "save_conversation", "list_conversations", "load_conversation");
  connect_and_open_chat();
  const auto message = [](const char* role, const std::string& text) {
    return Json{{"role", role}, {"text", text}};
  };
  const Json deep{
      {"id", "deep-nesting-0001"},
      {"title", "Deep quotes"},
      {"updated_at", "2026-01-02T10:00:00.000Z"},
      {"project_id", nullptr},
      {"messages",
       Json::array({message("user", "Quote this"), message("assistant", std::string(200000, '>')),
                    message("user", "And this"), message("assistant", mixed_quote_markers())})}};
  const Json plain{
      {"id", "plain-replies-0001"},
      {"title", "Plain replies"},
      {"updated_at", "2026-01-02T09:00:00.000Z"},
      {"project_id", nullptr},
      {"messages",
       Json::array({message("user", "First question"), message("assistant", "Answer **one**"),
                    message("user", "Second question"), message("assistant", "Answer two")})}};
  for (const Json& conversation : {deep, plain}) {
    const InvokeOutcome saved =
        session_->invoke("save_conversation", {{"conversation", conversation}});
    ASSERT_TRUE(saved.ok) << saved.value;
  }
  restart();
  ASSERT_TRUE(session_->wait_for("!!document.querySelector('.composer textarea')"));
  run("document.querySelector('.hist-toggle').click();");
  expect_shown("!!__e2e.find('.history-title', 'Deep quotes')");
  run("__e2e.find('.history-title', 'Plain replies').closest('button').click();");
  expect_shown("__e2e.find('.msg.assistant .md', 'Answer two') !== undefined");

  run("__e2e.find('.history-title', 'Deep quotes').closest('button').click();");
  expect_shown("!!__e2e.find('.msg.user .msg-text', 'And this')", 30s);
  // A stored reply is drawn between frames, the end of the thread first, and what is above
  // it after that: wait for the first message and the long reply both.
  expect_shown("document.querySelectorAll('.msg.user').length === 2 &&"
               "(document.querySelector('.msg.assistant')?.textContent.match(/>/g) ?? [])"
               ".length > 199000",
               60s);
  const Json shown = session_->run(R"JS(
    return { users: [...document.querySelectorAll('.msg.user')].map((m) => m.textContent.trim()),
             replies: [...document.querySelectorAll('.msg.assistant')].map(
                 (m) => (m.textContent.match(/>/g) ?? []).length),
             others: document.querySelector('.thread').textContent.includes('Answer') };
  )JS");
  EXPECT_EQ(shown["users"], Json::array({"Quote this", "And this"}));
  ASSERT_EQ(shown["replies"].size(), 2u) << shown;
  // Sixteen levels of quotes, and the rest as the text it is.
  EXPECT_GT(shown["replies"][0].get<int>(), 199000) << shown;
  EXPECT_GT(shown["replies"][1].get<int>(), 39000) << shown;
  EXPECT_EQ(shown["others"], false);
  session_->screenshot_window("page-deep-nesting");
}

TEST_F(PageTest, StopEndsAReplyWithTheStopMarker) {
  start();
  SKIP_UNLESS_SERVED("has_api_key", "validate_key", "save_api_key", "check_connection", "send_chat",
                     "cancel_request");
  connect_and_open_chat();
  send("Think slowly about this");
  expect_shown("!!document.querySelector('button.send[title=\"Stop generating\"]')");
  // Only reasoning has come so far: a thinking status, or the page's own working line.
  expect_shown("['🤔 Thinking…', '🤔 Working on it…'].includes("
               "document.querySelector('.msg.assistant .msg-status')?.textContent)");
  run("document.querySelector('button.send[title=\"Stop generating\"]').click();");
  EXPECT_EQ(finished_reply(), "⏹ Stopped.");
}

TEST_F(PageTest, ServerErrorShowsTheWarning) {
  start();
  SKIP_UNLESS_SERVED("has_api_key", "validate_key", "save_api_key", "check_connection",
                     "send_chat");
  connect_and_open_chat();
  send("Please fail");
  const std::string reply = finished_reply();
  EXPECT_EQ(reply.rfind("⚠️ ", 0), 0u) << reply;
  session_->screenshot_window("page-chat-error");
}

TEST_F(PageTest, ConversationIsInTheSidebarAfterARestartAndOpens) {
  start();
  SKIP_UNLESS_SERVED("has_api_key", "validate_key", "save_api_key", "check_connection", "send_chat",
                     "save_conversation", "list_conversations", "load_conversation");
  connect_and_open_chat();
  send("Remember the moons of Mars");
  finished_reply();
  restart();
  ASSERT_TRUE(session_->wait_for("!!document.querySelector('.composer textarea')"));
  run("document.querySelector('.hist-toggle').click();");
  expect_shown("!!__e2e.find('.history-title', 'Remember the moons of Mars')");
  EXPECT_EQ(text_of(".history-group-head"), "Today");
  session_->screenshot_window("page-sidebar-light");
  run("__e2e.find('.history-title', 'Remember the moons of Mars').closest('button').click();");
  expect_shown("document.querySelectorAll('.msg').length === 2");
  // An opened conversation's replies are drawn between frames, after their messages are placed.
  expect_shown("document.querySelector('.msg.assistant .md table td')?.textContent === 'Mars'");
  EXPECT_EQ(session_->run("return !!document.querySelector('.history-item.active');"), true);
}

// Which view the page shows: "chat", "welcome", "overview", "settings", or "" while loading.
const char* const kShownView = R"JS((() => {
  if (document.querySelector('.composer textarea')) return 'chat';
  if (document.querySelector('.skip-row')) return 'welcome';
  if (document.querySelector('.onboarding .guide')) return 'overview';
  if (document.querySelector('.settings-group')) return 'settings';
  return '';
})())JS";

// Walks to the settings page from wherever the program starts: the welcome page is
// skipped, the tour left by "Open Settings", the chat by its header's Settings button.
void go_to_settings(AppSession& app) {
  for (int step = 0; step < 4; ++step) {
    ASSERT_TRUE(app.wait_for(std::string(kShownView) + " !== ''"));
    const std::string where = app.run(std::string("return ") + kShownView + ";").get<std::string>();
    if (where == "settings") {
      return;
    }
    if (where == "welcome") {
      app.run("__e2e.click('.skip-row button');");
    } else if (where == "overview") {
      app.run("__e2e.click('button.ghost', 'Open Settings');");
    } else {
      app.run("__e2e.click('.header-actions button', 'Settings');");
    }
    ASSERT_TRUE(app.wait_for(std::string(kShownView) + " !== '" + where + "'"));
  }
  FAIL() << "the settings page never showed";
}

// Opens a settings section as the user does and brings it to the top of the window.
void open_section(AppSession& app, const std::string& name) {
  app.run("const s = document.querySelector(`details.section[data-section=\"${arguments[0]}\"]`);"
          "s.querySelector('summary').click(); s.scrollIntoView({block: 'start'});",
          Json::array({name}));
}

TEST_F(PageTest, UsageSectionOnAFreshProfileShowsNothingUsedInLightAndDark) {
  AppSession& app = start();
  if (const std::string missing = missing_commands({"get_usage_summary"}); !missing.empty()) {
    GTEST_SKIP() << "waiting for the commands " << missing;
  }
  go_to_settings(app);
  for (const bool dark : {false, true}) {
    if (dark) {
      restart(true);
      // The guide from the chat's header is the tour page, with its body.
      ASSERT_TRUE(session_->wait_for("!!document.querySelector('.composer textarea')"));
      run("__e2e.click('.header-actions button', 'Guide');");
      ASSERT_TRUE(session_->wait_for("!!__e2e.find('h3.guide-sub', 'Models')"));
      EXPECT_EQ(session_->run("return document.querySelectorAll('.guide-item svg.icon').length;"),
                9);
      session_->screenshot_window("overview-dark");
      go_to_settings(*session_);
    }
    open_section(*session_, "usage");
    ASSERT_TRUE(session_->wait_for("!!document.querySelector('.usage-table')"))
        << text_of("details.section[data-section=usage]");
    const Json rows =
        session_->run("return [...document.querySelectorAll('.usage-table tbody tr')].map((r) =>"
                      " r.cells[1].innerText.replace(/\\s+/g, ' ').trim());");
    EXPECT_EQ(rows, Json::array({"0 tokens 0 in · 0 out", "0 images", "0 searches"}));
    // Zero in the price list's currency, however the locale writes it.
    const std::string total = text_of(".usage-table tfoot td.num");
    EXPECT_NE(total.find("0.00"), std::string::npos) << total;
    EXPECT_EQ(session_->run("return /^\\d{4}-\\d{2}$/.test(document.querySelector('.usage-month')"
                            ".textContent);"),
              true);
    const std::string section = text_of("details.section[data-section=usage]");
    EXPECT_NE(section.find("The ones in effect were collected"), std::string::npos) << section;
    // All time, from the summary already loaded.
    run("__e2e.click('.usage-period button', 'All time');");
    expect_shown("!document.querySelector('.usage-month')");
    run("__e2e.click('.usage-period button', 'This month');");
    EXPECT_EQ(scheme_is_dark(), dark);
    session_->screenshot_window(dark ? "settings-usage-dark" : "settings-usage-light");
  }
}

TEST_F(PageTest, MemorySettingsAndFactsAreShownAgainAfterARestart) {
  AppSession& app = start();
  if (const std::string missing = missing_commands(
          {"get_memory_settings", "set_memory_settings", "list_memories", "add_memories"});
      !missing.empty()) {
    GTEST_SKIP() << "waiting for the commands " << missing;
  }
  go_to_settings(app);
  open_section(app, "memory");
  const char* const about = "details.section[data-section=memory] textarea";
  run("__e2e.type(arguments[0], '  I write C++ in Lyon.  ');"
      "__e2e.click('details.section[data-section=memory] button.primary', 'Save memory');",
      Json::array({about}));
  expect_shown("!!__e2e.find('details.section[data-section=memory] button.primary', 'Saved ✓')");
  // Back to its label after two seconds.
  expect_shown(
      "!!__e2e.find('details.section[data-section=memory] button.primary', 'Save memory')");
  run("document.querySelector('details.section[data-section=memory] .toggle-row input').click();");
  run("__e2e.type('.mem-add-row input', ' Prefers tea '); __e2e.enter('.mem-add-row input');");
  expect_shown("!!__e2e.find('.proj-file-name', 'Prefers tea')");
  EXPECT_EQ(app.run("return document.querySelector('.mem-add-row input').value;"), "");
  // The screen keeps the spaces; the store has the trimmed text.
  EXPECT_EQ(app.run("return document.querySelector(arguments[0]).value;", Json::array({about})),
            "  I write C++ in Lyon.  ");
  app.screenshot_window("settings-memory-light");

  restart(true);
  go_to_settings(*session_);
  open_section(*session_, "memory");
  expect_shown("!!__e2e.find('.proj-file-name', 'Prefers tea')");
  EXPECT_EQ(
      session_->run("return document.querySelector(arguments[0]).value;", Json::array({about})),
      "I write C++ in Lyon.");
  EXPECT_EQ(session_->run("return document.querySelector('details.section[data-section=memory] "
                          ".toggle-row input').checked;"),
            false);
  session_->screenshot_window("settings-memory-dark");
  // Forgetting is immediate.
  run("document.querySelector('.proj-file-del').click();");
  expect_shown("__e2e.find('details.section[data-section=memory] .hint', 'Nothing remembered yet.')"
               " !== undefined");
}

TEST_F(PageTest, SearchOnThisComputerIsStoredAtOnceAndSaveAndTestShowsTheOutcome) {
  AppSession& app = start();
  if (const std::string missing = missing_commands({"get_search_settings", "set_search_settings"});
      !missing.empty()) {
    GTEST_SKIP() << "waiting for the commands " << missing;
  }
  go_to_settings(app);
  open_section(app, "search");
  run("document.querySelector('input[name=search-provider][value=local]').click();");
  expect_shown("!!__e2e.find('details.section[data-section=search] button.primary', 'Saved ✓')");
  const InvokeOutcome stored = app.invoke("get_search_settings");
  ASSERT_TRUE(stored.ok) << stored.value;
  EXPECT_EQ(stored.value["provider"], "searxng");
  EXPECT_EQ(stored.value["url"], "http://localhost:8888");
  run("__e2e.click('details.section[data-section=search] button.ghost', 'Save & test');");
  // No SearXNG listens on this machine's port 8888, so the test can only fail, with the back
  // end's own text (also when it does not serve the test yet).
  expect_shown("!!document.querySelector('details.section[data-section=search] p.error')", 30s);
  const std::string result = text_of("details.section[data-section=search] p.error");
  EXPECT_EQ(result.rfind("✗ ", 0), 0u) << result;
  EXPECT_EQ(text_of("details.section[data-section=search] button.ghost"), "Save & test");
  app.screenshot_window("settings-search-light");
}

TEST_F(PageTest, DeletingAllDataAsksFirstAndEmptiesTheMemorySectionOnYes) {
  AppSession& app = start();
  if (const std::string missing = missing_commands(
          {"delete_all_data", "set_memory_settings", "list_memories", "add_memories"});
      !missing.empty()) {
    GTEST_SKIP() << "waiting for the commands " << missing;
  }
  go_to_settings(app);
  open_section(app, "memory");
  run("__e2e.type('details.section[data-section=memory] textarea', 'I write C++.');"
      "__e2e.click('details.section[data-section=memory] button.primary', 'Save memory');"
      "__e2e.type('.mem-add-row input', 'Prefers tea'); __e2e.enter('.mem-add-row input');");
  expect_shown("!!__e2e.find('.proj-file-name', 'Prefers tea')");
  open_section(app, "privacy");
  const std::string title = "Delete all chats, projects & memory?";
  const std::string ask = "__e2e.click('details.section[data-section=privacy] button.danger');";

  // Closing the box, or Enter alone (No is the default), deletes nothing.
  std::optional<X11Window> box;
  for (const std::string key : {"Escape", "Return"}) {
    SCOPED_TRACE(key);
    run(ask);
    box = wait_for_window(app.display(), title);
    ASSERT_TRUE(box.has_value()) << "no confirmation appeared";
    if (key == "Escape") {
      app.screenshot_screen("settings-delete-question");
    }
    ASSERT_TRUE(press_key(app.display(), box->id, key));
    // Declining answers at once; give a wrong deletion the time to show.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(app.run("return !!__e2e.find('.proj-file-name', 'Prefers tea') && "
                      "!__e2e.find('.saved-note', 'Deleted ✓');"),
              true);
  }

  run(ask);
  box = wait_for_window(app.display(), title);
  ASSERT_TRUE(box.has_value()) << "no confirmation appeared the last time";
  // Yes stands right of No.
  ASSERT_TRUE(press_key(app.display(), box->id, "Tab"));
  ASSERT_TRUE(press_key(app.display(), box->id, "Return"));
  expect_shown("!!__e2e.find('.saved-note', 'Deleted ✓')");
  EXPECT_EQ(app.run("return !!__e2e.find('details.section[data-section=memory] .hint', "
                    "'Nothing remembered yet.') && document.querySelector("
                    "'details.section[data-section=memory] textarea').value === '';"),
            true);
  const InvokeOutcome facts = app.invoke("list_memories");
  EXPECT_TRUE(facts.ok && facts.value == Json::array()) << facts.value;
  const InvokeOutcome memory = app.invoke("get_memory_settings");
  EXPECT_TRUE(memory.ok && memory.value["about_you"] == "") << memory.value;
  // The flash goes (after three seconds).
  expect_shown("!__e2e.find('.saved-note', 'Deleted ✓')");
}

TEST_F(PageTest, ImageKeyIsStoredWriteOnlyAndItsProviderShownAfterARestart) {
  AppSession& app = start();
  if (const std::string missing = missing_commands({"get_image_settings", "set_image_settings"});
      !missing.empty()) {
    GTEST_SKIP() << "waiting for the commands " << missing;
  }
  go_to_settings(app);
  open_section(app, "image");
  run("document.querySelector('input[name=image-provider][value=bfl]').click();");
  expect_shown("!!__e2e.find('.provider-detail .field span', 'Black Forest Labs API key')");
  const char* const key_field = "details.section[data-section=image] input[type=password]";
  run("__e2e.type(arguments[0], '  bfl_e2e-secret-key ');"
      "__e2e.type('details.section[data-section=image] input[type=text]', 'flux-dev');"
      // The radio's own save may still be flashing on the button.
      "__e2e.click('details.section[data-section=image] button.primary');",
      Json::array({key_field}));
  expect_shown(std::string("document.querySelector('") + key_field +
               "').placeholder.startsWith('•••••• saved')");
  EXPECT_EQ(app.run("const f = document.querySelector(arguments[0]); return [f.value, "
                    "f.placeholder];",
                    Json::array({key_field})),
            Json::array({"", "•••••• saved — paste a new key to replace"}));
  // The key went to the credential store, never back to the page nor into the settings file.
  const InvokeOutcome stored = app.invoke("get_image_settings");
  ASSERT_TRUE(stored.ok) << stored.value;
  EXPECT_EQ(stored.value["provider"], "bfl");
  EXPECT_EQ(stored.value["bfl_model"], "flux-dev");
  EXPECT_EQ(stored.value["bfl_key_set"], true);
  EXPECT_EQ(stored.value.dump().find("e2e-secret"), std::string::npos) << stored.value;

  restart(true);
  go_to_settings(*session_);
  open_section(*session_, "image");
  expect_shown("document.querySelector('input[name=image-provider][value=bfl]').checked");
  EXPECT_EQ(session_->run("const f = document.querySelector(arguments[0]); return [f.value, "
                          "f.placeholder];",
                          Json::array({key_field})),
            Json::array({"", "•••••• saved — paste a new key to replace"}));
  EXPECT_EQ(session_->run("return document.querySelector('details.section[data-section=image] "
                          "input[type=text]').value;"),
            "flux-dev");
  session_->screenshot_window("settings-image-dark");
}

// Not a test: feeds a long reply through the real window (the back end reading a stream of
// kBenchRate tokens a second) and reports the page's time per Token event over the first and
// the last 1,000 tokens. The page's work for the events happens in its animation frames (they
// apply the events and render); each frame of the running turn is timed with the rendering it
// causes. The longest time between two frames, to the finished reply on screen, is the
// longest the window could not answer. Run with --gtest_also_run_disabled_tests
// --gtest_filter='*Benchmark*'.
void PageTest::stream_benchmark(const std::string& question) {
  start();
  SKIP_UNLESS_SERVED("has_api_key", "validate_key", "save_api_key", "check_connection",
                     "send_chat");
  connect_and_open_chat();
  run(R"JS(
    const frames = (window.__bench = []);
    const beats = (window.__beats = []);
    const frame = window.requestAnimationFrame.bind(window);
    const streaming = () => !!document.querySelector('button.send[title="Stop generating"]');
    window.requestAnimationFrame = (fn) => frame((time) => {
      const began = performance.now();
      const running = streaming();
      fn(time);
      queueMicrotask(() => frames.push([began, performance.now() - began, running]));
    });
    const beat = () => { beats.push(performance.now()); if (!window.__bench_done) frame(beat); };
    frame(beat);
  )JS");
  send(question);
  ASSERT_TRUE(
      session_->wait_for("!!document.querySelector('button.send[title=\"Stop generating\"]')"));
  ASSERT_TRUE(
      session_->wait_for("!!document.querySelector('button.send[title=\"Send message\"]')", 900s));
  // The finished reply is drawn after the last frame of the stream; give it a few beats.
  std::this_thread::sleep_for(1s);
  const Json result = session_->run(R"JS(
    window.__bench_done = true;
    const [rate, window_tokens] = arguments;
    const span = (1000 * window_tokens) / rate;
    const frames = window.__bench.filter(([, cost, running]) => running && cost > 0.05);
    const start = frames[0][0], end = frames[frames.length - 1][0];
    const spent = (from, to) => frames.filter(([t]) => t >= from && t <= to)
                                      .reduce((sum, [, cost]) => sum + cost, 0);
    const beats = window.__beats.filter((t) => t >= start);
    const gaps = beats.slice(1).map((t, i) => t - beats[i]);
    return { first: spent(start, start + span) / window_tokens,
             last: spent(end - span, end) / window_tokens,
             seconds: (end - start) / 1000, frames: frames.length,
             longest: Math.max(...gaps),
             shown: document.querySelector('.msg.assistant').textContent.length };
  )JS",
                                    Json::array({kBenchRate, 1000}));
  std::cout << "\"" << question << "\": reply over " << result["seconds"] << " s, "
            << result["frames"] << " frames, " << result["shown"]
            << " characters shown; page time per Token event: "
            << result["first"].get<double>() * 1000 << " µs over the first 1000, "
            << result["last"].get<double>() * 1000 << " µs over the last 1000; longest time "
            << "between two frames " << result["longest"].get<double>() << " ms\n";
  session_->screenshot_window("page-benchmark");
}

// A 20,000-token reply of paragraphs, lists, tables and code blocks between blank lines.
TEST_F(PageTest, DISABLED_StreamingBenchmark) {
  const char* wanted = std::getenv("QUENBRIX_BENCH_TOKENS");
  stream_benchmark("bench " + std::to_string(wanted ? std::atoi(wanted) : 20000));
}

// 2,400 lines (about 150 KB) without a blank line.
TEST_F(PageTest, DISABLED_StreamingBenchmarkWithoutBlankLines) {
  stream_benchmark("bench lines");
}

} // namespace
} // namespace quenbrix::e2e
