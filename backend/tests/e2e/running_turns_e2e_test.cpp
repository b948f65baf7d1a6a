// Chat turns that outlive the chat view they started in, and lists drawn from files the user
// copied: the real window against a fake model whose replies the test lets out piece by piece,
// so a reply is still streaming while the user visits the settings and comes back.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "app_session.h"
#include "page_helpers.h"

namespace quenbrix::e2e {
namespace {

using namespace std::chrono_literals;

const char* const kKey = "turns-e2e-key-5521";
// A path of these tests' own on the shared fake server.
const std::string kApiRoot = "/turns-e2e/v1";
// How long the fake server, or a test, waits for something that should come at once.
constexpr auto kHangLimit = 60s;

// Asks `ready` again and again until it holds; false when it never did within the limit.
template <class Ready> bool until_ready(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A reply that goes out only as far as the test allows: the server writes piece after piece
// while `allowed` lets it, then waits (writing stream comments, which the program skips, so
// that it learns when the program has hung up). The stream ends when every piece is out, or
// when the program goes away.
class GatedReply : public std::enable_shared_from_this<GatedReply> {
public:
  explicit GatedReply(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  void allow(std::size_t count) {
    std::lock_guard guard(mutex_);
    allowed_ = std::min(count, pieces_.size());
    changed_.notify_all();
  }
  void allow_all() { allow(pieces_.size()); }

  // Waits until `count` pieces are written; false when that never happened.
  bool wait_sent(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangLimit, [&] { return sent_ >= count; });
  }
  // Waits until the stream has ended, however it ended.
  bool wait_ended() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangLimit, [&] { return ended_; });
  }

  int requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
  }

  // The text of the first `count` pieces.
  std::string text(std::size_t count) const {
    std::string text;
    for (std::size_t i = 0; i < count && i < pieces_.size(); ++i) {
      text += pieces_[i];
    }
    return text;
  }

  void serve(httplib::Response& response);

private:
  // One call of the stream's content provider: a piece, the end, or a comment after a wait.
  bool write_next(httplib::DataSink& sink);

  const std::vector<std::string> pieces_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t allowed_ = 0;
  std::size_t sent_ = 0;
  bool ended_ = false;
  int requests_ = 0;
};

std::string sse(const Json& delta, const Json& finish_reason = nullptr) {
  const Json chunk{
      {"id", "chatcmpl-turns"},
      {"object", "chat.completion.chunk"},
      {"model", "glm-5.2"},
      {"choices",
       Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

bool GatedReply::write_next(httplib::DataSink& sink) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 50ms, [&] { return sent_ < allowed_ || sent_ == pieces_.size(); });
  std::string bytes;
  const bool finished = sent_ == pieces_.size();
  if (finished) {
    bytes = sse(Json::object(), "stop") + "data: [DONE]\n\n";
  } else if (sent_ < allowed_) {
    bytes = sse({{"content", pieces_[sent_]}});
  } else {
    bytes = ": waiting\n\n";
  }
  if (!sink.write(bytes.data(), bytes.size())) {
    ended_ = true;
    changed_.notify_all();
    return false;
  }
  if (finished) {
    sink.done();
    ended_ = true;
  } else if (sent_ < allowed_) {
    ++sent_;
  }
  changed_.notify_all();
  return true;
}

void GatedReply::serve(httplib::Response& response) {
  {
    std::lock_guard guard(mutex_);
    ++requests_;
  }
  // The stream holds the reply: a test may drop it while the stream still runs.
  response.set_chunked_content_provider(
      "text/event-stream", [self = shared_from_this()](std::size_t, httplib::DataSink& sink) {
        return self->write_next(sink);
      });
}

std::mutex replies_mutex;
std::map<std::string, std::shared_ptr<GatedReply>> replies;
int chat_requests = 0;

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

void answer_chat(const httplib::Request& request, httplib::Response& response) {
  const std::string question = last_user_text(Json::parse(request.body, nullptr, false));
  std::shared_ptr<GatedReply> reply;
  {
    std::lock_guard guard(replies_mutex);
    ++chat_requests;
    if (const auto found = replies.find(question); found != replies.end()) {
      reply = found->second;
    }
  }
  if (!reply) {
    response.status = 400;
    response.set_content(R"({"message":"no reply for this question"})", "application/json");
    return;
  }
  reply->serve(response);
}

void install_server() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    httplib::Server& server = TestWorld::get().api().server();
    server.Get(kApiRoot + "/models", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"object":"list","data":[{"id":"glm-5.2"}]})", "application/json");
    });
    server.Post(kApiRoot + "/chat/completions", answer_chat);
  });
}

const char* const kStop = "button.send[title=\"Stop generating\"]";
const char* const kSend = "button.send[title=\"Send message\"]";

class RunningTurnsTest : public ::testing::Test {
protected:
  void SetUp() override {
    install_server();
    std::lock_guard guard(replies_mutex);
    chat_requests = 0;
  }
  void TearDown() override {
    // A reply still held back would keep its stream open for good.
    std::lock_guard guard(replies_mutex);
    for (auto& [question, reply] : replies) {
      reply->allow_all();
    }
    replies.clear();
    end_chat_page_test(session_.get(), HasFailure());
  }

  // The fake model answers `question` with `pieces`, each when the test allows it.
  std::shared_ptr<GatedReply> gate(const std::string& question, std::vector<std::string> pieces) {
    auto reply = std::make_shared<GatedReply>(std::move(pieces));
    std::lock_guard guard(replies_mutex);
    replies[question] = reply;
    return reply;
  }

  // The program on the chat page, with a key stored and the tour seen.
  void open_chat() {
    setenv("QUENBRIX_E2E_EXTRA_ENV",
           ("PENNORK_ENDPOINT=" + TestWorld::get().api().base_url() + kApiRoot).c_str(), 1);
    session_ = std::make_unique<AppSession>(profile_, app_binary());
    const InvokeOutcome stored = session_->invoke("save_api_key", {{"key", kKey}});
    ASSERT_TRUE(stored.ok) << stored.value;
    reload();
  }

  // The page loaded again: its views and lists made anew from what is stored.
  void reload() {
    run("localStorage.setItem('seenOverview', '1');");
    ASSERT_TRUE(session_->reload_to_chat(15s));
    run(kPageHelpers);
  }

  Json run(const std::string& script, const Json& args = Json::array()) {
    return session_->run(script, args);
  }
  bool shown(const std::string& expression, std::chrono::milliseconds timeout = 15s) {
    return session_->wait_for(expression, timeout);
  }
  std::string text_of(const std::string& selector) {
    const Json text = run("const e = document.querySelector(arguments[0]);"
                          " return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;",
                          Json::array({selector}));
    return text.is_string() ? text.get<std::string>() : "";
  }
  std::string reply_text() { return text_of(".msg.assistant:last-child .bubble"); }

  void ask(const std::string& question) {
    run("__e2e.type('.composer textarea', arguments[0]); __e2e.enter('.composer textarea');",
        Json::array({question}));
  }

  // Settings from the chat's header, then back to a chat view made anew.
  void visit_settings(const std::function<void()>& while_there = [] {}) {
    run("__e2e.click('.header-actions button', 'Settings');");
    ASSERT_TRUE(shown("!!__e2e.find('h1', 'Settings')"));
    while_there();
    run("__e2e.click('button.back', '← Back to chat');");
    ASSERT_TRUE(shown("!!document.querySelector('.composer textarea')"));
  }

  void open_sidebar() {
    if (run("return !document.querySelector('aside.history');") == true) {
      run("document.querySelector('.hist-toggle').click();");
    }
    ASSERT_TRUE(shown("!!document.querySelector('aside.history')"));
  }

  // Opens the sidebar's conversation titled `title`.
  void open_conversation(const std::string& title) {
    open_sidebar();
    ASSERT_TRUE(shown("[...document.querySelectorAll('.history-open')].some((b) => "
                      "b.title === " +
                      Json(title).dump() + ")"));
    run("[...document.querySelectorAll('.history-open')].find((b) => b.title === arguments[0])"
        ".click();",
        Json::array({title}));
  }

  // The stored conversation titled `title`, once `done` holds for it; null when it never did.
  Json stored_conversation(const std::string& title, const std::function<bool(const Json&)>& done) {
    Json found;
    const bool ok = until_ready([&] {
      const InvokeOutcome list = session_->invoke("list_conversations");
      if (!list.ok) {
        return false;
      }
      for (const Json& entry : list.value) {
        if (entry.value("title", "") == title) {
          const InvokeOutcome loaded = session_->invoke("load_conversation", {{"id", entry["id"]}});
          if (loaded.ok && done(loaded.value)) {
            found = loaded.value;
            return true;
          }
        }
      }
      return false;
    });
    return ok ? found : Json();
  }

  fs::path history() const { return profile_.data_dir() / "conversations"; }

  TestProfile profile_;
  std::unique_ptr<AppSession> session_;
};

TEST_F(RunningTurnsTest, ASlowReplyGoesOnAcrossAVisitToTheSettingsAndStopStopsIt) {
  ASSERT_NO_FATAL_FAILURE(open_chat());
  const std::string question = "Tell me a slow story";
  auto reply = gate(question, {"Part one. ", "Part two. ", "Part three. ", "Part four."});
  reply->allow(1);
  ask(question);
  ASSERT_TRUE(shown("!!document.querySelector('" + std::string(kStop) + "')"));
  EXPECT_TRUE(shown("document.querySelector('.msg.assistant .bubble')?.textContent.includes("
                    "'Part one.')"));

  // The reply goes on while the settings are shown.
  ASSERT_NO_FATAL_FAILURE(visit_settings([&] {
    reply->allow(2);
    EXPECT_TRUE(reply->wait_sent(2));
  }));
  EXPECT_TRUE(shown("!!document.querySelector('.empty-state')")) << "a new, empty conversation";
  ASSERT_NO_FATAL_FAILURE(open_sidebar());
  EXPECT_TRUE(shown("!!document.querySelector('.history-item .run-dot')"))
      << "the running conversation is marked in the sidebar";
  session_->screenshot_window("turns-sidebar-after-settings");

  ASSERT_NO_FATAL_FAILURE(open_conversation(question));
  EXPECT_TRUE(shown("!!document.querySelector('" + std::string(kStop) + "')"))
      << "the turn still runs, and Stop is offered";
  EXPECT_TRUE(shown("document.querySelector('.msg.assistant .bubble')?.textContent.includes("
                    "'Part one. Part two.')"))
      << reply_text();
  reply->allow(3);
  EXPECT_TRUE(shown("document.querySelector('.msg.assistant .bubble')?.textContent.includes("
                    "'Part three.')"))
      << "the reply keeps growing: " << reply_text();
  session_->screenshot_window("turns-reply-growing-after-settings");

  // A follow-up while the reply is written is refused, and stays in the composer.
  ask("And then?");
  EXPECT_EQ(run("return document.querySelector('.composer textarea').value;"), "And then?");

  run("document.querySelector(arguments[0])?.click();", Json::array({kStop}));
  EXPECT_TRUE(reply->wait_ended()) << "the stop reached the stream";
  ASSERT_TRUE(shown("!!document.querySelector('" + std::string(kSend) + "')"));
  const std::string written = "Part one. Part two. Part three.";
  EXPECT_EQ(reply_text(), written);
  session_->screenshot_window("turns-reply-stopped");

  const Json stored = stored_conversation(question, [&](const Json& conversation) {
    return conversation["messages"].size() >= 2 &&
           conversation["messages"][1].value("text", "") == written;
  });
  EXPECT_EQ(reply->requests(), 1);
  {
    std::lock_guard guard(replies_mutex);
    EXPECT_EQ(chat_requests, 1) << "one send_chat for the conversation";
  }
  ASSERT_FALSE(stored.is_null()) << "the stored conversation never held the whole reply";
  EXPECT_EQ(stored["messages"].size(), 2u) << stored;
  EXPECT_EQ(stored["messages"][0].value("text", ""), question);
}

TEST_F(RunningTurnsTest, AConversationDeletedAfterAVisitToTheSettingsStaysDeleted) {
  ASSERT_NO_FATAL_FAILURE(open_chat());
  auto doomed = gate("Doomed question", {"Doomed part one. ", "Doomed part two."});
  auto kept = gate("Kept question", {"Kept part one. ", "Kept part two."});
  doomed->allow(1);
  kept->allow(1);
  ask("Doomed question");
  ASSERT_TRUE(doomed->wait_sent(1));
  ASSERT_NO_FATAL_FAILURE(open_sidebar());
  run("__e2e.click('button.new-chat');");
  ASSERT_TRUE(shown("!!document.querySelector('.empty-state')"));
  ask("Kept question");
  ASSERT_TRUE(kept->wait_sent(1));

  ASSERT_NO_FATAL_FAILURE(visit_settings());
  ASSERT_NO_FATAL_FAILURE(open_sidebar());
  EXPECT_TRUE(shown("document.querySelectorAll('.history-item .run-dot').length === 2"))
      << text_of("aside.history");
  std::string doomed_id;
  const InvokeOutcome listed = session_->invoke("list_conversations");
  ASSERT_TRUE(listed.ok) << listed.value;
  for (const Json& entry : listed.value) {
    if (entry.value("title", "") == "Doomed question") {
      doomed_id = entry["id"].get<std::string>();
    }
  }
  ASSERT_FALSE(doomed_id.empty()) << listed.value;

  run("[...document.querySelectorAll('.history-item')].find((row) => row.querySelector("
      "'.history-open').title === 'Doomed question').querySelector('.history-del').click();");
  EXPECT_TRUE(shown("![...document.querySelectorAll('.history-open')].some((b) => "
                    "b.title === 'Doomed question')"));
  // Its turn ends (stopped by the deletion, or at its end), and then the other one's: by the
  // time the other reply is stored, the deleted turn's last save is long behind it.
  doomed->allow_all();
  EXPECT_TRUE(doomed->wait_ended());
  kept->allow_all();
  const Json stored = stored_conversation("Kept question", [](const Json& conversation) {
    return conversation["messages"].size() >= 2 &&
           conversation["messages"][1].value("text", "") == "Kept part one. Kept part two.";
  });
  EXPECT_FALSE(stored.is_null()) << "the other conversation's reply was never stored whole";

  const InvokeOutcome after = session_->invoke("list_conversations");
  ASSERT_TRUE(after.ok) << after.value;
  for (const Json& entry : after.value) {
    EXPECT_NE(entry["id"], doomed_id) << "the deleted conversation came back: " << after.value;
  }
  EXPECT_FALSE(fs::exists(history() / (doomed_id + ".json")));
  ASSERT_NO_FATAL_FAILURE(open_conversation("Kept question"));
  EXPECT_TRUE(shown("document.querySelector('.msg.assistant .bubble')?.textContent.includes("
                    "'Kept part two.')"));
  session_->screenshot_window("turns-deleted-stays-deleted");
}

// The conversation and the project the copies below are made of.
const Json kMoons{
    {"id", "5b0c6d1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e"},
    {"title", "Moons of Mars"},
    {"updated_at", "2026-12-16T10:00:00.000Z"},
    {"project_id", nullptr},
    {"messages", Json::array({{{"role", "user"}, {"text", "Moons of Mars"}},
                              {{"role", "assistant"}, {"text", "Phobos and Deimos."}}})}};
const Json kThesis{{"id", "7c1d2e3f-4a5b-4c6d-9e0f-1a2b3c4d5e6f"},
                   {"name", "Thesis"},
                   {"instructions", ""},
                   {"files", Json::array()},
                   {"created_at", "2026-12-01T10:00:00.000Z"},
                   {"updated_at", "2026-12-01T10:00:00.000Z"}};

void copy_over(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

TEST_F(RunningTurnsTest, CopiedConversationAndProjectFilesLeaveTheSidebarUsable) {
  ASSERT_NO_FATAL_FAILURE(open_chat());
  ASSERT_TRUE(session_->invoke("save_conversation", {{"conversation", kMoons}}).ok);
  ASSERT_TRUE(session_->invoke("save_project", {{"project", kThesis}}).ok);
  // A sync tool's conflict copy of the conversation, and a project file copied by hand.
  const std::string moons_id = kMoons["id"];
  const std::string thesis_id = kThesis["id"];
  copy_over(history() / (moons_id + ".json"), history() / (moons_id + " (conflict copy).json"));
  copy_over(profile_.data_dir() / "projects" / (thesis_id + ".json"),
            profile_.data_dir() / "projects" / (thesis_id + " copy.json"));
  ASSERT_NO_FATAL_FAILURE(reload());

  run("document.querySelector('.hist-toggle').click();");
  ASSERT_TRUE(shown("!!__e2e.find('.history-title', 'Moons of Mars')")) << text_of("#app");
  EXPECT_TRUE(shown("!!__e2e.find('.proj-item-name', 'Thesis')"));
  session_->screenshot_window("turns-sidebar-with-copies");

  run("__e2e.find('.history-title', 'Moons of Mars').closest('button').click();");
  EXPECT_TRUE(shown("!!__e2e.find('.msg.assistant .md', 'Phobos and Deimos.')"));
  run("__e2e.find('.proj-item-name', 'Thesis').closest('button').click();");
  EXPECT_TRUE(shown("__e2e.find('.proj-name')?.textContent.trim() === '📁 Thesis'"));
  // The toggle still closes and opens it.
  run("document.querySelector('.hist-toggle').click();");
  EXPECT_TRUE(shown("!document.querySelector('aside.history')"));
  run("document.querySelector('.hist-toggle').click();");
  EXPECT_TRUE(shown("!!document.querySelector('aside.history .new-chat')"));
}

TEST_F(RunningTurnsTest, TwoRememberedFactsOfOneIdBothShow) {
  ASSERT_NO_FATAL_FAILURE(open_chat());
  // A memories file merged by hand from two machines.
  std::ofstream(profile_.data_dir() / "memories.json")
      << R"([{"id": "mem-1-0-0", "text": "Prefers tea", "created_at": "1"},)"
      << R"( {"id": "mem-1-0-0", "text": "Lives in Lyon", "created_at": "1"}])";
  run("__e2e.click('.header-actions button', 'Settings');");
  ASSERT_TRUE(shown("!!__e2e.find('h1', 'Settings')"));
  run("const s = document.querySelector('details.section[data-section=memory]');"
      "s.querySelector('summary').click(); s.scrollIntoView({block: 'start'});");
  EXPECT_TRUE(shown("JSON.stringify(__e2e.texts('.proj-file-name')) === "
                    "JSON.stringify(['Prefers tea', 'Lives in Lyon'])"))
      << text_of("details.section[data-section=memory]");
  session_->screenshot_window("turns-memories-of-one-id");
}

} // namespace
} // namespace quenbrix::e2e
