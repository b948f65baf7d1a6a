/*
 * Plays a chat model over HTTP on the shared test server and drives the real window against it. A
 * test first stores a reply under the exact question text, then opens the chat, which registers
 * the routes and starts a session pointed at them, and then asks. The server handler finds the
 * question in the posted messages, looks up its reply and streams it as server-sent events. The
 * reply table is the state shared between the test's thread and the server's handlers, so both
 * sides take its mutex.
 */
#include "scripted_chat.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace quenbrix::e2e {

namespace {

using namespace std::chrono_literals;

const char* const kKey = "scripted-e2e-key-7731";
// A path of these tests' own on the shared fake server.
const std::string kApiRoot = "/scripted-e2e/v1";
// Counted in bytes, not characters; a piece grows a little when the cut would fall inside a
// character.
constexpr std::size_t kPieceSize = 48;

std::mutex replies_mutex;
std::map<std::string, std::string> replies;

// With the default argument finish_reason is written as JSON null, which marks a chunk with more
// to follow. The blank line at the end closes the event.
std::string sse(const Json& delta, const Json& finish_reason = nullptr) {
  const Json chunk{
      {"id", "chatcmpl-scripted"},
      {"object", "chat.completion.chunk"},
      {"model", "glm-5.2"},
      {"choices",
       Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

// Later matches overwrite earlier ones, so the last user message with plain string content wins. A
// body that is no object, or has no messages, gives an empty string.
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

// The reply's content events, cut between characters, then the end.
std::vector<std::string> reply_writes(const std::string& reply) {
  std::vector<std::string> writes;
  for (std::size_t at = 0; at < reply.size();) {
    std::size_t end = std::min(reply.size(), at + kPieceSize);
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves past them. A
    // three-byte character starting at byte 47 moves the first cut from 48 to 50. Half a character
    // would be invalid UTF-8, which dump() rejects by throwing.
    while (end < reply.size() && (static_cast<unsigned char>(reply[end]) & 0xC0) == 0x80) {
      ++end;
    }
    writes.push_back(sse({{"content", reply.substr(at, end - at)}}));
    at = end;
  }
  writes.push_back(sse(Json::object(), "stop"));
  writes.push_back("data: [DONE]\n\n");
  return writes;
}

void answer_chat(const httplib::Request& request, httplib::Response& response) {
  // With exceptions turned off, a malformed body parses to a discarded value, which yields an
  // empty question instead of throwing inside the handler.
  const std::string question = last_user_text(Json::parse(request.body, nullptr, false));
  std::string reply;
  {
    std::lock_guard guard(replies_mutex);
    const auto found = replies.find(question);
    if (found == replies.end()) {
      response.status = 400;
      response.set_content(R"({"message":"no scripted reply"})", "application/json");
      return;
    }
    // Copied under the lock, so the stream does not depend on the table once the lock is released.
    reply = found->second;
  }
  // The provider runs after this handler has returned, so the pieces and the position are held by
  // shared pointers that the lambda keeps alive between calls.
  auto writes = std::make_shared<std::vector<std::string>>(reply_writes(reply));
  auto next = std::make_shared<std::size_t>(0);
  response.set_chunked_content_provider("text/event-stream",
                                        [writes, next](std::size_t, httplib::DataSink& sink) {
                                          // The end is signalled on the call after the last write.
                                          // A 480-byte ASCII reply makes ten content events and
                                          // two closing writes, so the thirteenth call lands here.
                                          if (*next == writes->size()) {
                                            sink.done();
                                            return true;
                                          }
                                          const std::string& piece = (*writes)[(*next)++];
                                          std::this_thread::sleep_for(5ms);
                                          return sink.write(piece.data(), piece.size());
                                        });
}

void install_scripted_server() {
  // The server outlives a single test, while each open_chat() comes through here; the flag keeps
  // the routes from being registered again.
  static std::once_flag installed;
  std::call_once(installed, [] {
    httplib::Server& server = TestWorld::get().api().server();
    server.Get(kApiRoot + "/models", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"object":"list","data":[{"id":"glm-5.2"}]})", "application/json");
    });
    server.Post(kApiRoot + "/chat/completions", answer_chat);
  });
}

} // namespace

void ScriptedChatTest::script_reply(const std::string& question, const std::string& reply) {
  std::lock_guard guard(replies_mutex);
  // Scripting the same question again replaces its reply. Entries stay for later tests in the
  // process, as TearDown() does not clear them.
  replies[question] = reply;
}

AppSession& ScriptedChatTest::open_chat(bool dark, const fs::path& binary) {
  install_scripted_server();
  std::string extra = "PENNORK_ENDPOINT=" + TestWorld::get().api().base_url() + kApiRoot;
  if (dark) {
    extra += "\nGTK_THEME=Adwaita:dark";
  }
  setenv("QUENBRIX_E2E_EXTRA_ENV", extra.c_str(), 1);
  // Destroys the old session first: the assignment alone would build the new one while the old one
  // still existed, with both on the same profile.
  session_.reset();
  session_ = std::make_unique<AppSession>(profile_, binary);
  const InvokeOutcome stored = session_->invoke("save_api_key", {{"key", kKey}});
  EXPECT_TRUE(stored.ok) << stored.value;
  // Set before the reload, so that the page finds it when it loads again.
  run("localStorage.setItem('seenOverview', '1');");
  EXPECT_TRUE(session_->reload_to_chat(60s));
  return *session_;
}

void ScriptedChatTest::ask(const std::string& question) {
  // Counted before sending, so that replies from earlier turns cannot satisfy the wait below: with
  // one already shown, it waits for a second.
  const Json replies_before = run("return document.querySelectorAll('.msg.assistant').length;");
  // Assigning a value from script fires no event, so the input event is sent by hand to tell the
  // page of the new text before Enter submits it.
  run(R"JS(
    const field = document.querySelector(".composer textarea");
    field.focus();
    field.value = arguments[0];
    field.dispatchEvent(new Event("input", { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  )JS",
      Json::array({question}));
  // The Send button alone proves nothing, since it may still be there from before the turn; the
  // higher reply count is needed as well.
  EXPECT_TRUE(session_->wait_for(
      "document.querySelectorAll('.msg.assistant').length > " + replies_before.dump() +
          " && !!document.querySelector('button.send[title=\"Send message\"]')"
          // A finished reply is drawn between frames.
          " && !document.querySelector('[data-drawing]')",
      60s))
      << "the turn of \"" << question << "\" did not end";
}

std::string ScriptedChatTest::text_of(const std::string& selector) {
  const Json text =
      run("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;",
          Json::array({selector}));
  // A missing element and an empty one both come back as an empty string.
  return text.is_string() ? text.get<std::string>() : "";
}

void ScriptedChatTest::TearDown() {
  end_chat_page_test(session_.get(), HasFailure());
}

} // namespace quenbrix::e2e
