// A chat turn through the real window: the page hands send_chat a channel made the way its
// bridge makes one, the fake chat server streams a reply in small network pieces, and the
// page sees every event in order before the command answers. Then the model's file writes:
// the native confirmation box decides whether anything lands in the workspace folder. Last,
// tool calls nested far too deep for the program to take: the turn still ends well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "app_session.h"
#include "x11_windows.h"

namespace quenbrix::e2e {
namespace {

using namespace std::chrono_literals;

const char* const kKey = "chat-e2e-key-0042";
// These tests talk to the fake server under a path of their own, so the handlers of the
// other tests of this program (which share the server) never answer them.
const char* const kApiRoot = "/chat-e2e/v1";
const std::string kChatPath = std::string(kApiRoot) + "/chat/completions";

std::string sse(const Json& chunk) {
  return "data: " + chunk.dump() + "\n\n";
}

Json delta_chunk(const Json& delta, const Json& finish_reason = nullptr) {
  return {{"id", "chatcmpl-chat-e2e"},
          {"object", "chat.completion.chunk"},
          {"model", "glm-5.2"},
          {"choices",
           Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
}

// The reply to an ordinary question. The pieces carry what a JSON text must escape and
// characters of several bytes.
const std::vector<std::string> kPieces = {"Hello", ", \"quoted\" ", "back\\slash",
                                          " and \xC3\xBCn\xC3\xAF"
                                          "c\xC3\xB6"
                                          "d\xC3\xA9 \xE2\x9C\x93",
                                          "\nnext line"};

// What goes over the network for that reply: each event line cut in two writes, once right
// inside the first character of several bytes, so the back end has to join lines and
// characters from separate network pieces.
std::vector<std::string> streamed_reply_writes() {
  std::vector<std::string> events;
  events.push_back(sse(delta_chunk({{"role", "assistant"}, {"reasoning_content", "Hmm."}})));
  for (const std::string& piece : kPieces) {
    events.push_back(sse(delta_chunk({{"content", piece}})));
  }
  Json last = delta_chunk(Json::object(), "stop");
  last["usage"] = {{"prompt_tokens", 21}, {"completion_tokens", 9}, {"total_tokens", 30}};
  events.push_back(sse(last));
  events.push_back("data: [DONE]\n\n");
  std::vector<std::string> writes;
  for (const std::string& event : events) {
    std::size_t cut = event.find('\xC3');
    cut = cut == std::string::npos ? event.size() / 2 : cut + 1;
    writes.push_back(event.substr(0, cut));
    writes.push_back(event.substr(cut));
  }
  return writes;
}

// A write_workspace_file call streamed as the model sends one: its id and name first, then
// the arguments text in the given parts.
std::vector<std::string> write_call_writes(const std::string& id,
                                           const std::vector<std::string>& argument_parts) {
  std::vector<std::string> writes;
  writes.push_back(sse(delta_chunk(
      {{"role", "assistant"},
       {"tool_calls",
        Json::array({{{"index", 0},
                      {"id", id},
                      {"type", "function"},
                      {"function", {{"name", "write_workspace_file"}, {"arguments", ""}}}}})}})));
  for (const std::string& part : argument_parts) {
    writes.push_back(sse(delta_chunk(
        {{"tool_calls", Json::array({{{"index", 0}, {"function", {{"arguments", part}}}}})}})));
  }
  writes.push_back(sse(delta_chunk(Json::object(), "tool_calls")));
  writes.push_back("data: [DONE]\n\n");
  return writes;
}

// The model asks to write `path`: the call's arguments come in three pieces.
std::vector<std::string> write_call_writes(const std::string& path, const std::string& content) {
  const std::string arguments = Json{{"path", path}, {"content", content}}.dump();
  // Cut between characters: each piece is a JSON string of its own.
  const auto cut_near = [&](std::size_t at) {
    while ((static_cast<unsigned char>(arguments[at]) & 0xC0) == 0x80) {
      ++at;
    }
    return at;
  };
  const std::size_t first = cut_near(arguments.size() / 3);
  const std::size_t second = cut_near(2 * arguments.size() / 3);
  return write_call_writes("call_write_1",
                           {arguments.substr(0, first), arguments.substr(first, second - first),
                            arguments.substr(second)});
}

// A write whose arguments parse but nest far deeper than any real call: its content is
// 60,000 arrays, about 120 KB, sent in pieces of 32 KB.
std::vector<std::string> nested_call_writes() {
  const std::string arguments =
      R"({"path":"x","content":)" + std::string(60000, '[') + std::string(60000, ']') + "}";
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < arguments.size(); at += 32768) {
    parts.push_back(arguments.substr(at, 32768));
  }
  return write_call_writes("call_nested_1", parts);
}

// The same call written into the reply text, its arguments 100,000 objects deep.
std::string nested_tag_call() {
  std::string text = R"(<tool_call>{"name":"write_workspace_file","arguments":)";
  for (int i = 1; i < 100000; ++i) {
    text += R"({"a":)";
  }
  return text + "{}" + std::string(99999, '}') + "}";
}

std::vector<std::string> plain_text_writes(const std::vector<std::string>& pieces) {
  std::vector<std::string> writes;
  for (const std::string& piece : pieces) {
    writes.push_back(sse(delta_chunk({{"content", piece}})));
  }
  writes.push_back(sse(delta_chunk(Json::object(), "stop")));
  writes.push_back("data: [DONE]\n\n");
  return writes;
}

// Each call's written content: a short Markdown report naming its file.
std::string report_for(const std::string& path) {
  return "# Report\n\nSaved as " + path + " \xE2\x80\x94 \xE2\x9C\x93\n";
}

const Json& last_message(const Json& request) {
  return request["messages"].back();
}

// The bodies of the chat requests, in arrival order (the server's own record is made before
// a body is read).
std::mutex received_mutex;
std::vector<Json> received;

// Answers by the last message: a tool result gets a short text, "write {path}" a call of
// write_workspace_file, anything else the streamed reply.
void answer_chat(const httplib::Request& request, httplib::Response& response) {
  {
    std::lock_guard guard(received_mutex);
    received.push_back(Json::parse(request.body, nullptr, false));
  }
  if (request.get_header_value("Authorization") != std::string("Bearer ") + kKey) {
    response.status = 401;
    response.set_content(R"({"message":"invalid key"})", "application/json");
    return;
  }
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages") || body["messages"].empty()) {
    response.status = 400;
    return;
  }
  const Json& last = last_message(body);
  const std::string text = last.value("content", Json("")).is_string()
                               ? last["content"].get<std::string>()
                               : std::string();
  auto writes = std::make_shared<std::vector<std::string>>();
  auto gap = 150ms;
  if (last.value("role", "") == "tool" || text.rfind("[Results of your ", 0) == 0) {
    *writes = plain_text_writes({"All", " done."});
    gap = 20ms;
  } else if (text == "nested native call") {
    *writes = nested_call_writes();
    gap = 5ms;
  } else if (text == "nested tag call") {
    // In one piece: the runaway guard stops a reply this long at its first piece.
    *writes = plain_text_writes({nested_tag_call()});
    gap = 5ms;
  } else if (text.rfind("write ", 0) == 0) {
    const std::string path = text.substr(6);
    *writes = write_call_writes(path, report_for(path));
    gap = 20ms;
  } else {
    *writes = streamed_reply_writes();
  }
  auto next = std::make_shared<std::size_t>(0);
  response.set_chunked_content_provider("text/event-stream",
                                        [writes, next, gap](std::size_t, httplib::DataSink& sink) {
                                          if (*next == writes->size()) {
                                            sink.done();
                                            return true;
                                          }
                                          const std::string& piece = (*writes)[(*next)++];
                                          if (!sink.write(piece.data(), piece.size())) {
                                            return false;
                                          }
                                          std::this_thread::sleep_for(gap);
                                          return true;
                                        });
}

void install_chat_server() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    TestWorld::get().api().server().Post(
        kChatPath, [](const httplib::Request& request, httplib::Response& response) {
          try {
            answer_chat(request, response);
          } catch (const std::exception& error) {
            response.status = 500;
            response.set_content(std::string("fake server: ") + error.what(), "text/plain");
          }
        });
  });
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Json token(const std::string& text) {
  return {{"type", "Token"}, {"data", text}};
}
Json status(const std::string& text) {
  return {{"type", "Status"}, {"data", text}};
}
const Json kDone = {{"type", "Done"}};

class ChatTest : public ::testing::Test {
protected:
  void SetUp() override {
    install_chat_server();
    const std::string endpoint = TestWorld::get().api().base_url() + kApiRoot;
    setenv("QUENBRIX_E2E_EXTRA_ENV", ("PENNORK_ENDPOINT=" + endpoint).c_str(), 1);
    session_ = std::make_unique<AppSession>(profile_, app_binary());
    const InvokeOutcome stored = session_->invoke("save_api_key", {{"key", kKey}});
    ASSERT_TRUE(stored.ok) << stored.value;
  }

  void TearDown() override {
    if (HasFailure() && session_) {
      std::cerr << "---- program output ----\n" << session_->log_text() << "\n";
    }
    unsetenv("QUENBRIX_E2E_EXTRA_ENV");
  }

  // Starts send_chat for one user message with a channel made as the page's bridge makes
  // one; window.__turn collects what arrives on it and the command's answer.
  void start_turn(const std::string& question, const std::string& request_id) {
    session_->run(R"JS(
      const bridge = window.__QUENBRIX__;
      const turn = (window.__turn = { wire: [], times: [], state: "running" });
      const id = bridge.transformCallback((event) => {
        turn.wire.push(event);
        turn.times.push(performance.now());
      }, false);
      bridge.invoke("send_chat", {
        messages: [{ role: "system", content: "Be brief." }, { role: "user", content: arguments[0] }],
        webSearch: false,
        projectId: null,
        conversationId: null,
        requestId: arguments[1],
        onEvent: "__CHANNEL__:" + id,
      }).then(
        (value) => Object.assign(turn, { state: "resolved", value, answered_after: turn.wire.length }),
        (error) => Object.assign(turn, { state: "rejected", value: String(error) }));
    )JS",
                  Json::array({question, request_id}));
  }

  Json finished_turn(std::chrono::milliseconds timeout = 60s) {
    EXPECT_TRUE(session_->wait_for("window.__turn.state !== 'running'", timeout));
    return session_->run("return window.__turn;");
  }

  // The messages of a channel's wire events, after checking that they came numbered from 0,
  // once each and in order, and that the end marker came last with their count.
  static Json channel_messages(const Json& wire) {
    Json messages = Json::array();
    EXPECT_FALSE(wire.empty());
    for (std::size_t i = 0; i < wire.size(); ++i) {
      EXPECT_EQ(wire[i].value("index", -1), static_cast<int>(i)) << wire.dump();
      if (i + 1 < wire.size()) {
        EXPECT_TRUE(wire[i].contains("message")) << wire[i].dump();
        messages.push_back(wire[i].value("message", Json()));
      } else {
        EXPECT_EQ(wire[i], (Json{{"index", i}, {"end", true}}));
      }
    }
    return messages;
  }

  static std::vector<Json> chat_requests() {
    std::lock_guard guard(received_mutex);
    return received;
  }

  TestProfile profile_;
  std::unique_ptr<AppSession> session_;
};

TEST_F(ChatTest, StreamedReplyReachesThePageChannelInOrderBeforeTheCommandAnswers) {
  const std::size_t before = chat_requests().size();
  start_turn("Say hello", "chat-e2e-request-1");
  const Json turn = finished_turn();
  ASSERT_EQ(turn["state"], "resolved") << turn.dump();
  EXPECT_EQ(turn["value"], nullptr);

  // Everything, the end marker included, was there when the command answered.
  const Json& wire = turn["wire"];
  EXPECT_EQ(turn["answered_after"], wire.size());
  Json expected = Json::array({status("\xF0\x9F\xA4\x94 Thinking\xE2\x80\xA6")});
  for (const std::string& piece : kPieces) {
    expected.push_back(token(piece));
  }
  expected.push_back({{"type", "Usage"}, {"data", 30}});
  expected.push_back(kDone);
  EXPECT_EQ(channel_messages(wire), expected);

  // The pieces reached the page while the reply was still being written (the server waits
  // 150 ms between its writes), not all at once at its end.
  const Json& times = turn["times"];
  ASSERT_EQ(times.size(), wire.size());
  const double spread = times[kPieces.size()].get<double>() - times[1].get<double>();
  EXPECT_GT(spread, 600.0) << times.dump();

  const std::vector<Json> requests = chat_requests();
  ASSERT_EQ(requests.size(), before + 1);
  const Json& body = requests.back();
  EXPECT_EQ(body["model"], "glm-5.2");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 8192);
  EXPECT_FALSE(body.contains("tools")) << body.dump();
  EXPECT_EQ(last_message(body), (Json{{"role", "user"}, {"content", "Say hello"}}));
}

// One write the model asks for, and how the user answers the box.
struct WriteCase {
  std::string path;
  std::optional<std::string> existing; // the file's content before the turn
  // Pressed in the box, in order: Return alone declines (Cancel is the default), Tab moves
  // to the accepting button first, Escape closes the box.
  std::vector<std::string> keys;
  std::string title;
  bool written;
};

TEST_F(ChatTest, ModelWritesAWorkspaceFileOnlyAfterTheUserConfirms) {
  const fs::path workspace = profile_.root() / "workspace";
  fs::create_directories(workspace);
  ASSERT_TRUE(session_->invoke("set_workspace_dir", {{"dir", workspace.string()}}).ok);

  const std::vector<WriteCase> cases = {
      {"notes/report.md", std::nullopt, {"Tab", "Return"}, "Create this file?", true},
      {"draft.md", std::nullopt, {"Escape"}, "Create this file?", false},
      {"old.md", "old text\n", {"Tab", "Return"}, "Overwrite this file?", true},
      {"keep.md", "keep me\n", {"Escape"}, "Overwrite this file?", false},
      {"plain.md", std::nullopt, {"Return"}, "Create this file?", false},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.path + " answered with " + c.keys.front());
    if (c.existing) {
      std::ofstream(workspace / c.path, std::ios::binary) << *c.existing;
    }
    const std::string content = report_for(c.path);
    const std::size_t before = chat_requests().size();
    start_turn("write " + c.path, "chat-e2e-write-" + c.path);

    const std::optional<X11Window> box = wait_for_window(session_->display(), c.title);
    if (!box) {
      session_->screenshot_screen("chat-write-no-box");
      std::string titles;
      for (const X11Window& window : list_windows(session_->display())) {
        titles += " \"" + window.title + "\"" + (window.mapped ? "" : " (unmapped)");
      }
      FAIL() << "no confirmation box appeared; windows:" << titles
             << "; turn: " << session_->run("return window.__turn;").dump();
    }
    if (c.path == cases.front().path) {
      session_->screenshot_screen("chat-write-confirmation");
    }
    // The turn waits for the user: nothing written, no answer, no next request.
    EXPECT_EQ(session_->run("return window.__turn.state;"), "running");
    EXPECT_EQ(read_text(workspace / c.path), c.existing.value_or(""));
    EXPECT_EQ(chat_requests().size(), before + 1);
    for (const std::string& key : c.keys) {
      ASSERT_TRUE(press_key(session_->display(), box->id, key));
    }

    const Json turn = finished_turn();
    ASSERT_EQ(turn["state"], "resolved") << turn.dump();
    EXPECT_EQ(turn["answered_after"], turn["wire"].size());
    EXPECT_EQ(fs::exists(workspace / c.path), c.written || c.existing.has_value());
    EXPECT_EQ(read_text(workspace / c.path), c.written ? content : c.existing.value_or(""));

    const std::string result =
        c.written ? "Wrote " + std::to_string(content.size()) + " bytes to " + c.path + "."
                  : "The user declined to write " + c.path +
                        ". Do not try to write it again; continue without saving, or ask them "
                        "what they'd prefer.";
    const Json step = c.written ? status("\xF0\x9F\x92\xBE Writing " + c.path + "\xE2\x80\xA6")
                                : status("\xE2\x9C\x8B Write declined: " + c.path);
    EXPECT_EQ(channel_messages(turn["wire"]),
              Json::array({step, token("All"), token(" done."), kDone}));

    const std::vector<Json> requests = chat_requests();
    ASSERT_EQ(requests.size(), before + 2);
    Json offered = Json::array();
    for (const Json& tool : requests[before]["tools"]) {
      offered.push_back(tool["function"]["name"]);
    }
    EXPECT_EQ(offered, Json::array({"calculate", "list_workspace_files", "read_workspace_file",
                                    "write_workspace_file"}));
    // The model gets the call back as it made it, then the tool's answer.
    const Json& messages = requests[before + 1]["messages"];
    ASSERT_GE(messages.size(), 2u);
    const Json& call = messages[messages.size() - 2];
    EXPECT_EQ(call["role"], "assistant");
    EXPECT_EQ(call["tool_calls"][0]["function"]["name"], "write_workspace_file");
    EXPECT_EQ(Json::parse(call["tool_calls"][0]["function"]["arguments"].get<std::string>()),
              (Json{{"path", c.path}, {"content", content}}));
    EXPECT_EQ(messages.back(),
              (Json{{"role", "tool"}, {"tool_call_id", "call_write_1"}, {"content", result}}));
  }
  // Nothing but the files the cases name was made in the folder.
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(workspace)) {
    if (entry.is_regular_file()) {
      files.push_back(fs::relative(entry.path(), workspace).string());
    }
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"keep.md", "notes/report.md", "old.md"}));
}

// The path is the model's own text: whatever it holds, the box says what it is and stays on
// the screen, and Enter does not write it.
TEST_F(ChatTest, AWritePathTheModelWordedIsShownEscapedInABoxThatFitsAndEnterDeclines) {
  const fs::path workspace = profile_.root() / "workspace";
  fs::create_directories(workspace);
  ASSERT_TRUE(session_->invoke("set_workspace_dir", {{"dir", workspace.string()}}).ok);
  std::string dots;
  for (int i = 0; i < 3000; ++i) {
    dots += "./";
  }
  const struct {
    std::string name;
    std::string path;
  } cases[] = {
      {"long", dots + ".git/hooks/pre-commit"},
      {"worded", "x.md\u201D in your workspace folder (9 bytes).\n\nThe assistant also wants to "
                 "delete \u201C~/Documents\u202E\"txt.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_turn("write " + c.path, "chat-e2e-worded-" + c.name);
    // The call streams in slowly on a loaded machine: wait well past a first look.
    std::optional<X11Window> box;
    for (int look = 0; look < 6 && !box; ++look) {
      box = wait_for_window(session_->display(), "Create this file?");
    }
    ASSERT_TRUE(box.has_value()) << session_->run("return window.__turn;").dump();
    std::this_thread::sleep_for(500ms); // drawn, not only mapped
    session_->screenshot_x_window(box->id, "chat-write-" + c.name + "-path-dialog");
    session_->screenshot_screen("chat-write-" + c.name + "-path-screen");
    const std::optional<X11Window> shown = find_window(session_->display(), "Create this file?");
    ASSERT_TRUE(shown.has_value());
    // Well within the 1280 x 900 screen, its buttons with it.
    EXPECT_LE(shown->width, 720);
    EXPECT_LE(shown->height, 600);
    ASSERT_TRUE(press_key(session_->display(), box->id, "Return"));
    const Json turn = finished_turn();
    ASSERT_EQ(turn["state"], "resolved") << turn.dump();
    EXPECT_EQ(channel_messages(turn["wire"]).front(),
              status("\xE2\x9C\x8B Write declined: " + c.path));
  }
  EXPECT_TRUE(fs::is_empty(workspace));
}

TEST_F(ChatTest, ToolCallsNestedTooDeepAreAnsweredAsMalformedAndTheTurnEndsDone) {
  const fs::path workspace = profile_.root() / "workspace";
  fs::create_directories(workspace);
  ASSERT_TRUE(session_->invoke("set_workspace_dir", {{"dir", workspace.string()}}).ok);
  const std::string malformed =
      "Your write_workspace_file call's arguments were not valid JSON and were not executed. "
      "Re-send the tool call with arguments as a JSON object \xE2\x80\x94 every value quoted and "
      "escaped correctly (e.g. an expression must be one quoted string).";

  struct NestedCase {
    std::string question;
    Json first_reply; // what the page is sent of the model's first reply
    Json told;        // the last message of the model's next request
  };
  const std::vector<NestedCase> cases = {
      {"nested native call",
       Json::array(),
       {{"role", "tool"}, {"tool_call_id", "call_nested_1"}, {"content", malformed}}},
      {"nested tag call",
       // At over 160 KB, the reply also counts as a runaway; what it holds is still read.
       Json::array({token(nested_tag_call()),
                    {{"type", "Error"},
                     {"data", "The model got stuck repeating itself, so I stopped it. Please try "
                              "asking again."}}}),
       {{"role", "user"},
        {"content", "[Results of your write_workspace_file call]\n" + malformed +
                        "\n\nContinue the task with these results \xE2\x80\x94 call more tools "
                        "if needed, or give the final answer."}}},
  };
  for (const NestedCase& c : cases) {
    SCOPED_TRACE(c.question);
    const std::size_t before = chat_requests().size();
    start_turn(c.question, "chat-e2e-" + c.question);
    const Json turn = finished_turn(60s);
    ASSERT_EQ(turn["state"], "resolved") << turn.dump().substr(0, 2000);
    EXPECT_EQ(turn["value"], nullptr);

    Json expected = c.first_reply;
    for (const Json& message : {token("All"), token(" done."), kDone}) {
      expected.push_back(message);
    }
    const Json messages = channel_messages(turn["wire"]);
    EXPECT_TRUE(messages == expected) << messages.dump().substr(0, 600);

    const std::vector<Json> requests = chat_requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(last_message(requests[before + 1]), c.told);
    EXPECT_TRUE(fs::is_empty(workspace));
  }
  // The program is still there and answers.
  EXPECT_TRUE(session_->invoke("get_memory_settings").ok);
}

} // namespace
} // namespace quenbrix::e2e
