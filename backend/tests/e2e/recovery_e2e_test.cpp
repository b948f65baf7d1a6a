// A page that stops answering, through the real window: an artifact whose script never
// yields holds the page's one thread, and the shell ends the web process and loads the page
// again, which takes the user back to the conversation without opening that artifact.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "scripted_chat.h"

namespace quenbrix::e2e {
namespace {

using namespace std::chrono_literals;

const char* const kLoopReply =
    "Here it is:\n\n```html Endless loop\n<p>Spinning</p>\n<script>for(;;){}</script>\n```\n\n"
    "That is all.";

// A reply long enough to be still streaming while another conversation's artifact stops
// the page: the fake model sends a piece every 5 ms.
std::string long_reply() {
  std::string reply;
  for (int i = 0; i < 4000; ++i) {
    reply += "Line " + std::to_string(i) + " of a long answer.\n";
  }
  return reply;
}

// Recovery after the page stops: the shell waits this long without an answer, then loads
// the page again; on a loaded machine that takes a few seconds more.
constexpr auto kAnswersAgainWithin = 15s;
constexpr const char* kRecoveryLine = "the page did not answer";

class RecoveryTest : public ScriptedChatTest {
protected:
  static void SetUpTestSuite() {
    script_reply("Hello", "Hello! How can I help?");
    script_reply("Loop, please", kLoopReply);
    script_reply("Write at length", long_reply());
  }

  // Sends from the composer without waiting for the turn: its end stops the page.
  void send(const std::string& question) {
    run(R"JS(
      const field = document.querySelector(".composer textarea");
      field.focus();
      field.value = arguments[0];
      field.dispatchEvent(new Event("input", { bubbles: true }));
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    )JS",
        Json::array({question}));
  }

  // How often the shell has ended a stuck page's web process so far.
  std::size_t recoveries() const {
    const std::string log = session_->log_text();
    std::size_t count = 0;
    for (std::size_t at = log.find(kRecoveryLine); at != std::string::npos;
         at = log.find(kRecoveryLine, at + 1)) {
      ++count;
    }
    return count;
  }

  // The page stopped and was loaded again: the shell said so, and on a new driver session
  // (ending the web process ended the old one) the page answers, a mark set on it before
  // gone, with `drawn` on screen.
  bool answers_again(std::size_t recoveries_before, const std::string& drawn) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswersAgainWithin;
    while (recoveries() == recoveries_before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    if (recoveries() == recoveries_before) {
      ADD_FAILURE() << "the shell never ended the stuck page";
      return false;
    }
    session_->reconnect();
    return session_->wait_for(
        "!window.__before_stop && document.readyState === 'complete' && " + drawn,
        kAnswersAgainWithin);
  }

  Json texts(const std::string& selector) {
    return run("return window.__e2e_texts(arguments[0]);", Json::array({selector}));
  }

  void install_texts() {
    run("window.__e2e_texts = (selector) => [...document.querySelectorAll(selector)].map("
        "(e) => e.textContent.replace(/\\s+/g, ' ').trim());");
  }
};

TEST_F(RecoveryTest, ALoopingArtifactIsStoppedAndTheWindowAnswersAgainWithTheConversation) {
  open_chat();
  ask("Hello");
  run("window.__before_stop = true;");
  const auto sent = std::chrono::steady_clock::now();
  send("Loop, please");

  ASSERT_TRUE(answers_again(0, "document.querySelectorAll('.msg').length === 4"))
      << "the window did not answer again";
  std::cout << "the window answered again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - sent)
                   .count()
            << " ms after the looping artifact was asked for\n";
  install_texts();
  session_->screenshot_window("recovered-after-a-looping-artifact");

  // The conversation is on screen as it was stored, its artifact closed.
  EXPECT_EQ(texts(".msg .msg-text"),
            Json::array({"Hello", "Hello! How can I help?", "Loop, please", "Here it is:",
                         "That is all."}));
  EXPECT_EQ(texts("button.artifact-chip"), Json::array({"◆ Endless loop · open ↗"}));
  EXPECT_EQ(run("return document.querySelector('.artifact-panel');"), nullptr);
  EXPECT_EQ(run("return location.href;"), "quenbrix://app/index.html");
  const Json list = session_->invoke("list_conversations").value;
  ASSERT_EQ(list.size(), 1u) << list;
  const Json stored =
      session_->invoke("load_conversation", {{"id", list[0]["id"]}}).value["messages"];
  ASSERT_EQ(stored.size(), 4u) << stored;
  EXPECT_EQ(stored[3]["text"], kLoopReply);

  // Its chip opens the code; the preview runs only when asked for.
  run("document.querySelector('button.artifact-chip').click();");
  expect_shown("!!document.querySelector('pre.artifact-code')");
  EXPECT_EQ(run("return document.querySelector('.artifact-frame');"), nullptr);
  EXPECT_EQ(texts(".artifact-stuck"),
            Json::array({"⚠️ This preview kept the window from responding, so it was stopped. "
                         "Preview runs it again."}));
  session_->screenshot_window("recovered-artifact-as-code");

  // Asked for, it stops the page again, and the window comes back again.
  run("window.__before_stop = true;"
      "[...document.querySelectorAll('.artifact-actions button')].find("
      "(b) => b.textContent.trim() === 'Preview').click();");
  ASSERT_TRUE(answers_again(1, "document.querySelectorAll('.msg').length === 4"));
  EXPECT_EQ(run("return document.querySelector('.artifact-panel');"), nullptr);
  // The window takes input again.
  ask("Hello");
  EXPECT_EQ(run("return document.querySelectorAll('.msg').length;"), 6);
}

TEST_F(RecoveryTest, ATurnRunningElsewhereWhenThePageStopsIsStoppedAndKeepsWhatItHad) {
  open_chat();
  send("Write at length");
  expect_shown("document.querySelector('.msg.assistant .msg-text')?.textContent.includes('Line 3 ')");
  // Another conversation, whose artifact stops the page while the long reply streams.
  run("document.querySelector('.hist-toggle').click();");
  expect_shown("!!document.querySelector('.new-chat')");
  run("document.querySelector('.new-chat').click(); window.__before_stop = true;");
  expect_shown("document.querySelectorAll('.msg').length === 0");
  send("Loop, please");

  ASSERT_TRUE(answers_again(0, "document.querySelectorAll('.msg').length === 2"));
  install_texts();
  EXPECT_EQ(texts(".msg.user .msg-text"), Json::array({"Loop, please"}));
  EXPECT_EQ(run("return document.querySelector('.artifact-panel');"), nullptr);
  // The sidebar was open and is again, listing both conversations, neither running.
  expect_shown("document.querySelectorAll('.history-item').length === 2");
  EXPECT_EQ(run("return document.querySelectorAll('.history .run-dot').length;"), 0);

  // The long reply's conversation holds its question and the mark of its cut-off reply.
  const Json list = session_->invoke("list_conversations").value;
  Json long_messages;
  for (const Json& entry : list) {
    const Json messages = session_->invoke("load_conversation", {{"id", entry["id"]}}).value["messages"];
    if (messages.size() == 2 && messages[0]["text"] == "Write at length") {
      long_messages = messages;
    }
  }
  ASSERT_FALSE(long_messages.is_null()) << list;
  // It keeps what had come of it (kept at least every half second, so its first line surely).
  const std::string text = long_messages[1]["text"].get<std::string>();
  EXPECT_EQ(text.rfind("Line 0 of a long answer.\n", 0), 0u) << text.substr(0, 200);
  const std::string mark =
      "\n\n⚠️ This reply was cut off: the window stopped responding and was loaded again.";
  ASSERT_GT(text.size(), mark.size());
  EXPECT_EQ(text.substr(text.size() - mark.size()), mark);
}

} // namespace
} // namespace quenbrix::e2e
