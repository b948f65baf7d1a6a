// The chat view's dialogs through the real window against the fake API: the project dialog
// and what a project's files do to the next chat, the memory toast offered when a
// conversation is left, a generated picture downloaded to a file, and files attached while
// a large document is still being read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "app_session.h"
#include "page_helpers.h"
#include "x11_windows.h"

namespace quenbrix::e2e {
namespace {

using namespace std::chrono_literals;

// Registers handlers on a fake server shared by the whole test program, starts the real program
// against them and works its page through scripts. The chat handler records each request body
// before answering, so a test can compare what the page shows with what was sent. SetUp installs
// the handlers and sets the endpoint; start() must come next, since it creates the session the
// other helpers use, stores the key and loads the page helpers. The recorded bodies outlive a
// single test, so tests look at the newest ones or at a growth in their number.
const char* const kKey = "dialogs-e2e-key-0042";
// A path of these tests' own on the shared fake server.
const std::string kApiRoot = "/dialogs-e2e/v1";
// Lies outside kApiRoot because the picture test hands the program this address whole, as a custom
// image provider.
const std::string kImagePath = "/dialogs-e2e/images";
// Compared as a prefix of the first message, so the rest of the prompt may change without breaking
// is_extraction().
const std::string kExtractionPrompt = "You extract durable";
// Serves both as the fake model's answer and as the expected list. The comparisons are between
// arrays, so the order counts too.
const Json kFacts = Json::array({"Lives in Lyon", "Writes C++ at work"});

// What the fake image endpoint paints: a PNG signature, then bytes no text holds.
std::string picture_bytes() {
  std::string bytes = "\x89PNG\r\n\x1A\n";
  for (int value = 0; value < 256; value += 7) {
    // The steps of 7 run from 0 to 252 and give 37 bytes, beginning with a NUL, which would cut
    // the picture short wherever it was handled as a C string.
    bytes += static_cast<char>(value);
  }
  // The length has to be given: the literal starts with a NUL, so without it the string would be
  // built empty.
  return bytes + std::string("\x00\xFF\xFE", 3);
}
// Must stay the encoding of picture_bytes(): 8 signature bytes, 37 from the loop and 3 at the end
// make 48, hence 64 characters and no padding. Change both together.
const char* const kPictureBase64 =
    "iVBORw0KGgoABw4VHCMqMTg/Rk1UW2JpcHd+hYyTmqGor7a9xMvS2eDn7vX8AP/+";

// The chat requests' bodies in arrival order (the server's own record is made before a
// body is read).
std::mutex bodies_mutex;
// Filled by the server's handler and read by the tests, so access goes through bodies_mutex. It is
// not emptied between tests.
std::vector<Json> chat_bodies;

bool is_extraction(const Json& body) {
  // A body that failed to parse is not an object and stops here, before any lookup. A missing
  // "stream" is taken as true, which makes the request an ordinary chat.
  return body.is_object() && body.value("stream", true) == false &&
         body["messages"][0].value("content", "").rfind(kExtractionPrompt, 0) == 0;
}

std::string sse(const std::string& piece, const Json& finish = nullptr) {
  // "finish_reason" stays null while text is coming; the closing chunk passes "stop" with an empty
  // piece. The blank line after the data ends the event.
  const Json chunk{
      {"id", "chatcmpl-dialogs"},
      {"object", "chat.completion.chunk"},
      {"model", "glm-5.2"},
      {"choices",
       Json::array({{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", finish}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

void answer_chat(const httplib::Request& request, httplib::Response& response) {
  // With exceptions turned off, bad JSON becomes a discarded value, which is still recorded and
  // then answered as a chat.
  const Json body = Json::parse(request.body, nullptr, false);
  {
    std::lock_guard guard(bodies_mutex);
    // Recorded before the reply is built, so once the page shows the answer, bodies() already
    // holds the request that led to it.
    chat_bodies.push_back(body);
  }
  if (is_extraction(body)) {
    // The facts travel as JSON text inside the content string, so the program has to parse twice:
    // first the reply, then the array within it.
    const Json reply{
        {"choices",
         Json::array({{{"message", {{"role", "assistant"}, {"content", kFacts.dump()}}}}})},
        {"usage", {{"prompt_tokens", 40}, {"completion_tokens", 12}}}};
    response.set_content(reply.dump(), "application/json");
    return;
  }
  response.set_content(sse("Noted") + sse(", thanks.") + sse("", "stop") + "data: [DONE]\n\n",
                       "text/event-stream");
}

void install_fake_api() {
  static std::once_flag installed;
  // SetUp runs before every test, but the server is common to them, so the routes are added the
  // first time only.
  std::call_once(installed, [] {
    httplib::Server& server = TestWorld::get().api().server();
    server.Get(kApiRoot + "/models", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"object":"list","data":[{"id":"glm-5.2"}]})", "application/json");
    });
    server.Post(kApiRoot + "/chat/completions", answer_chat);
    server.Post(kImagePath, [](const httplib::Request&, httplib::Response& response) {
      const Json reply{{"data", Json::array({{{"b64_json", kPictureBase64}}})}};
      response.set_content(reply.dump(), "application/json");
    });
  });
}

class ChatDialogsTest : public ::testing::Test {
protected:
  void SetUp() override {
    install_fake_api();
    const std::string endpoint = TestWorld::get().api().base_url() + kApiRoot;
    // Has to be set before start() launches the program, which is how its requests end up at
    // kApiRoot on the fake server.
    setenv("QUENBRIX_E2E_EXTRA_ENV", ("PENNORK_ENDPOINT=" + endpoint).c_str(), 1);
  }

  void TearDown() override { end_chat_page_test(session_.get(), HasFailure()); }

  // The program on the chat view with a key stored; dark: the desktop prefers dark colours.
  void start(bool dark = false) {
    // Ends the old program first. The assignment below would build the new session before
    // destroying the old one, and two programs would share one profile.
    session_.reset();
    const fs::path gtk = profile_.home() / ".config/gtk-3.0";
    fs::create_directories(gtk);
    // The temporary stream is closed at the end of this statement, so the theme file is complete
    // before the program starts.
    std::ofstream(gtk / "settings.ini", std::ios::trunc)
        << "[Settings]\ngtk-application-prefer-dark-theme=" << (dark ? "true" : "false") << "\n";
    session_ = std::make_unique<AppSession>(profile_, app_binary());
    ASSERT_TRUE(call("save_api_key", {{"key", kKey}}).is_null());
    reload_chat();
  }

  // A new chat view, which reads its settings afresh.
  void reload_chat() {
    // The marker lives on the old document's window and goes away with it, so the wait below
    // cannot be satisfied by the page that is about to be replaced. The localStorage entry
    // survives the reload.
    run("localStorage.setItem('seenOverview', '1'); window.__before_reload = true; "
        "location.reload();");
    ASSERT_TRUE(session_->wait_for("!window.__before_reload && !!window.__QUENBRIX__ && "
                                   "!!document.querySelector('.composer textarea')"));
    // A reload drops whatever scripts had defined, so the __e2e helpers are put in again, after
    // the new page is ready.
    run(kPageHelpers);
  }

  Json call(const std::string& cmd, const Json& args = Json::object()) {
    const InvokeOutcome outcome = session_->invoke(cmd, args);
    // Not fatal, since a function that returns a value cannot use ASSERT: the failure is recorded
    // and the caller goes on with the value it got.
    EXPECT_TRUE(outcome.ok) << cmd << " failed: " << outcome.value;
    return outcome.value;
  }

  Json run(const std::string& script, const Json& args = Json::array()) {
    return session_->run(script, args);
  }

  void expect_shown(const std::string& expression, std::chrono::milliseconds timeout = 30s) {
    EXPECT_TRUE(session_->wait_for(expression, timeout)) << expression;
  }

  std::string text_of(const std::string& selector) {
    // Runs of white space become one space, so expected texts are written with single spaces. A
    // missing element gives the same empty string as an empty one.
    const Json text = run("const e = document.querySelector(arguments[0]);"
                          "return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;",
                          Json::array({selector}));
    return text.is_string() ? text.get<std::string>() : "";
  }

  // Sends a message and waits for its turn to end.
  void send(const std::string& text) {
    const Json before = run("return document.querySelectorAll('.msg.assistant').length;");
    run("__e2e.type('.composer textarea', arguments[0]); __e2e.enter('.composer "
        "textarea');",
        Json::array({text}));
    // Both conditions are needed: the button has its "Send message" title before the turn starts
    // too, and a new assistant message may show before its turn is over. With one reply already
    // there, the count must pass 1.
    expect_shown("document.querySelectorAll('.msg.assistant').length > " + before.dump() +
                 " && !!document.querySelector('button.send[title=\"Send message\"]')");
  }

  // A screenshot once the window has painted what the page shows now.
  void screenshot(const std::string& name) {
    session_->run_async("requestAnimationFrame(() => requestAnimationFrame(() => done()));");
    std::this_thread::sleep_for(300ms);
    session_->screenshot_window(name);
  }

  void open_sidebar() {
    // The button is a toggle, so clicking it with the sidebar open would close it.
    if (run("return !document.querySelector('aside.history');") == true) {
      run("document.querySelector('.hist-toggle').click();");
    }
    expect_shown("!!document.querySelector('aside.history')");
  }

  static std::vector<Json> bodies(bool extractions) {
    // The matches are copied under the lock, so the caller can read them while the server records
    // more.
    std::lock_guard guard(bodies_mutex);
    std::vector<Json> found;
    for (const Json& body : chat_bodies) {
      if (is_extraction(body) == extractions) {
        found.push_back(body);
      }
    }
    return found;
  }

  // Declared before session_ and so destroyed after it: the program is gone before its profile. It
  // also outlives a restart within a test, which is how stored projects and conversations are
  // found again.
  TestProfile profile_;
  std::unique_ptr<AppSession> session_;
};

// The text of every message of a chat request, joined.
std::string request_text(const Json& body) {
  std::string text;
  for (const Json& message : body["messages"]) {
    // Messages whose content is not a string, such as null, are left out.
    if (message["content"].is_string()) {
      text += message["content"].get<std::string>() + "\n";
    }
  }
  return text;
}

const char* const kImageRefusal =
    "Project files are text or documents for now — images aren't supported here yet.";

TEST_F(ChatDialogsTest, ProjectDialogMakesAProjectWhoseFilesReachTheNextChat) {
  start();
  open_sidebar();
  run("document.querySelector('.proj-add').click();");
  expect_shown("__e2e.find('.modal h2', 'Project') !== undefined");
  EXPECT_EQ(run("return document.querySelector('.modal input[type=text]').value;"), "New project");
  // A name of spaces alone counts as no name and is stored as "Untitled project".
  run("__e2e.type('.modal input[type=text]', '   '); __e2e.click('.modal button', "
      "'Save');");
  expect_shown("!document.querySelector('.modal') && "
               "__e2e.find('.proj-item-name', 'Untitled project') !== undefined");
  const Json listed = call("list_projects");
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["name"], "Untitled project");

  // Its "⚙": an image is refused, a text file and the instructions are kept.
  run("__e2e.click('.proj-item');");
  expect_shown("!!document.querySelector('.proj-edit')");
  run("document.querySelector('.proj-edit').click();");
  expect_shown("document.querySelector('.modal input[type=text]')?.value === 'Untitled project'");
  run("__e2e.pick('.modal input[type=file]', [['photo.png', 'image/png', 'not read']]);");
  expect_shown("!!document.querySelector('.modal p.error')");
  EXPECT_EQ(text_of(".modal p.error"), kImageRefusal);
  screenshot("project-dialog-light");
  // Picking an accepted file also clears the earlier refusal. The spaces around the instructions
  // are there to show that they are trimmed on saving.
  run("__e2e.pick('.modal input[type=file]', [['brief.md', 'text/markdown', "
      "'Budget: 4,200 EUR']]);"
      "__e2e.type('.modal textarea', '  Answer in French.  ');");
  expect_shown("__e2e.find('.proj-file-name', 'brief.md') !== undefined && "
               "!document.querySelector('.modal p.error')");
  run("__e2e.click('.modal button', 'Save');");
  expect_shown("!document.querySelector('.modal')");
  const Json stored = call("get_project", {{"id", listed[0]["id"]}});
  EXPECT_EQ(stored["instructions"], "Answer in French.");
  EXPECT_EQ(stored["files"],
            Json::array({{{"name", "brief.md"}, {"content", "Budget: 4,200 EUR"}}}));

  // The next chat in the project carries the project block.
  run("__e2e.click('.new-chat');");
  send("What is the budget?");
  const std::vector<Json> chats = bodies(false);
  ASSERT_FALSE(chats.empty());
  const std::string sent = request_text(chats.back());
  EXPECT_NE(sent.find("What is the budget?"), std::string::npos) << sent;
  // Matched as one piece, so the wording, the blank lines and the order of name, instructions and
  // files are all fixed here.
  EXPECT_NE(sent.find("You are working within the user's project \"Untitled project\". Follow "
                      "these project instructions:\nAnswer in French.\n\nThe following project "
                      "files are provided as reference material. Use them when relevant:\n\n--- "
                      "brief.md ---\nBudget: 4,200 EUR\n"),
            std::string::npos)
      << sent;

  // In dark colours; Escape leaves the stored projects as they were.
  session_->close();
  start(true);
  // Makes sure the theme setting reached the page; otherwise the screenshot below would show the
  // light colours under a dark name.
  ASSERT_EQ(run("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
  open_sidebar();
  run("document.querySelector('.proj-add').click();");
  expect_shown("!!document.querySelector('.modal')");
  // One pick with both kinds: the refused image must not take the text file down with it.
  run("__e2e.pick('.modal input[type=file]', [['logo.svg', 'image/svg+xml', '<svg/>'], "
      "['notes.txt', 'text/plain', 'Kick-off on Monday']]);");
  expect_shown("__e2e.find('.proj-file-name', 'notes.txt') !== undefined");
  EXPECT_EQ(text_of(".modal p.error"), kImageRefusal);
  screenshot("project-dialog-dark");
  run("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));");
  expect_shown("!document.querySelector('.modal')");
  EXPECT_EQ(call("list_projects").size(), 1u);
}

TEST_F(ChatDialogsTest, LeavingAConversationOffersItsFactsOnceAndSavesTheChosenOnes) {
  start();
  call("set_memory_settings",
       {{"settings", {{"about_you", ""}, {"custom_instructions", ""}, {"auto_memory", true}}}});
  reload_chat();
  send("I live in Lyon");
  send("I write C++ at work");
  // Taken as a base because earlier tests may have left extraction requests in the record; the
  // checks below count from it.
  const std::size_t asked = bodies(true).size();

  open_sidebar();
  run("__e2e.click('.new-chat');");
  expect_shown("!!document.querySelector('.mem-toast')");
  const std::vector<Json> extractions = bodies(true);
  ASSERT_EQ(extractions.size(), asked + 1);
  const std::string transcript = request_text(extractions.back());
  EXPECT_NE(transcript.find("I live in Lyon"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("I write C++ at work"), std::string::npos) << transcript;
  EXPECT_EQ(text_of(".mem-toast-title"), "🧠 Remember this?");
  EXPECT_EQ(run("return __e2e.texts('.mem-list li');"), kFacts);
  screenshot("memory-toast-light");
  // No box is touched before saving, yet both facts are stored, so the offered facts start out
  // selected.
  run("__e2e.click('.mem-toast button', 'Save selected');");
  expect_shown("!document.querySelector('.mem-toast')");
  Json remembered = Json::array();
  for (const Json& item : call("list_memories")) {
    remembered.push_back(item["text"]);
  }
  EXPECT_EQ(remembered, kFacts);

  // Back to the conversation and away again: it was asked about already.
  run("__e2e.click('.history-title', 'I live in Lyon');");
  // Two questions and two replies: the conversation must be fully back before it is left again.
  expect_shown("document.querySelectorAll('.msg').length === 4");
  run("__e2e.click('.new-chat');");
  // Nothing marks the absence of a request, so the test allows a fixed time for an unwanted one to
  // arrive.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(bodies(true).size(), asked + 1);
  EXPECT_EQ(run("return !!document.querySelector('.mem-toast');"), false);

  // A new chat view asks afresh; in dark colours, declined with "Not now".
  for (const Json& item : call("list_memories")) {
    // Cleared so that the empty list at the end proves that declining stored nothing.
    call("delete_memory", {{"id", item["id"]}});
  }
  session_->close();
  start(true);
  open_sidebar();
  run("__e2e.click('.history-title', 'I live in Lyon');");
  expect_shown("document.querySelectorAll('.msg').length === 4");
  run("__e2e.click('.new-chat');");
  expect_shown("!!document.querySelector('.mem-toast')");
  // One request from the first leaving and one from this new view: having asked is remembered by
  // the page, not with the conversation.
  EXPECT_EQ(bodies(true).size(), asked + 2);
  screenshot("memory-toast-dark");
  run("__e2e.click('.mem-toast button', 'Not now');");
  expect_shown("!document.querySelector('.mem-toast')");
  EXPECT_EQ(call("list_memories"), Json::array());
}

TEST_F(ChatDialogsTest, DownloadWritesTheGeneratedPictureByteForByte) {
  start();
  const std::string url = TestWorld::get().api().base_url() + kImagePath;
  call("set_image_settings", {{"settings", {{"provider", "custom"}, {"url", url}}}});
  reload_chat();
  run("document.querySelector('button.tool[aria-label=\"Toggle image generation "
      "mode\"]').click();");
  // Waits for image mode before typing, so that the text is not sent as a chat message.
  expect_shown("document.querySelector('.composer textarea').placeholder === "
               "'Describe an image to generate…'");
  run("__e2e.type('.composer textarea', 'a red fox'); __e2e.enter('.composer textarea');");
  expect_shown("!!document.querySelector('img.gen-image')", 60s);

  const fs::path target = profile_.home() / "generated-image.png";
  // A file already there could satisfy the checks below without any download.
  ASSERT_FALSE(fs::exists(target));
  run("__e2e.click('.gen-image-actions button', 'Download');");
  const std::optional<X11Window> chooser = wait_for_window(session_->display(), "Save as");
  ASSERT_TRUE(chooser.has_value()) << "no save dialog appeared";
  // Return is pressed until the file holds the exact bytes, so a file that is missing or half
  // written does not end the wait.
  EXPECT_TRUE(press_key_until(session_->display(), "Save as", "Return",
                              [&] { return read_file_text(target) == picture_bytes(); }));
  EXPECT_EQ(read_file_text(target), picture_bytes());
  EXPECT_EQ(run("return !!document.querySelector('.gen-image-error');"), false);
}

TEST_F(ChatDialogsTest, FilesPickedWhileALargeDocumentIsReadAreAllKept) {
  start();
  // Enter as soon as the first file's chip shows, while the PDF is still on its way.
  const Json at_send = session_->run_async(R"JS(
    const big = "%PDF-1.4\n" + "0".repeat(15 * 1024 * 1024);
    __e2e.pick('.composer input[type=file]', [
      ['a.txt', 'text/plain', 'first file'],
      ['big.pdf', 'application/pdf', big],
      ['b.txt', 'text/plain', 'second file'],
    ]);
    const wait = () => {
      const chips = __e2e.texts('.pending .att-chip');
      if (chips.length === 0) return setTimeout(wait, 5);
      __e2e.type('.composer textarea', 'Read these');
      __e2e.enter('.composer textarea');
      done({ chips });
    };
    wait();
  )JS");
  // Just the first chip is there: the 15 MB document is still being read, and b.txt waits behind
  // it.
  EXPECT_EQ(at_send["chips"], Json::array({"📄 a.txt ×"})) << at_send;
  expect_shown("__e2e.texts('.pending .att-chip').length === 2", 30s);
  const Json chips = run("return __e2e.texts('.pending .att-chip');");
  // Checks the start of the chip alone, leaving the wording of the reason open.
  EXPECT_EQ(chips[0].get<std::string>().rfind("⚠️ big.pdf — ", 0), 0u) << chips;
  EXPECT_EQ(chips[1], "📄 b.txt ×");
  EXPECT_EQ(run("return __e2e.texts('.msg.user .att-chip');"), Json::array({"📄 a.txt"}));

  expect_shown("!!document.querySelector('button.send[title=\"Send message\"]')");
  send("And these");
  const std::vector<Json> chats = bodies(false);
  ASSERT_GE(chats.size(), 2u);
  // The record may hold chats of earlier tests, so this test's two turns are counted from the end:
  // with 5 bodies, they are numbers 3 and 4.
  const std::string first = request_text(chats[chats.size() - 2]);
  const std::string second = request_text(chats.back());
  EXPECT_NE(first.find("File: a.txt\n```\nfirst file\n```"), std::string::npos) << first;
  EXPECT_EQ(first.find("second file"), std::string::npos) << first;
  EXPECT_NE(second.find("File: b.txt\n```\nsecond file\n```"), std::string::npos) << second;
  // The second send clears the failed document's chip as well as that of b.txt.
  EXPECT_EQ(run("return __e2e.texts('.pending .att-chip');"), Json::array());
}

} // namespace
} // namespace quenbrix::e2e
