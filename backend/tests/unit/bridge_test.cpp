#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/dispatcher.h"
#include "shell/bridge.h"
#include "shell/call_strings.h"
#include "shell/delivery_strings.h"
#include "support/nested_json.h"
#include "support/test_app.h"

namespace quenbrix {
namespace {

using namespace std::chrono_literals;

// A web view stand-in: dispatched tasks wait for the test's "main thread" to run them,
// and evaluated scripts are kept.

// The text of the single-quoted script string from `start` to `end`, unquoted.
std::string unquoted(const std::string& script, std::size_t start, std::size_t end) {
  std::string text;
  for (std::size_t i = start; i < end; ++i) {
    if (script[i] != '\\') {
      text.push_back(script[i]);
    } else if (script.compare(i, 6, "\\u2028") == 0 || script.compare(i, 6, "\\u2029") == 0) {
      text += script[i + 5] == '8' ? "\u2028" : "\u2029";
      i += 5;
    } else {
      text.push_back(script[++i]);
    }
  }
  return text;
}

// The JSON text a delivery script hands to JSON.parse, read back from its string literal.
std::string delivered_json(const std::string& script) {
  const std::string open = std::string(kPageReceiver) + "(JSON.parse('";
  return unquoted(script, script.rfind(open) + open.size(), script.rfind("'))"));
}

// A script that hands the page a piece of a long delivery, read back.
struct PieceScript {
  std::uint64_t sequence;
  std::size_t index;
  std::string text; // the inside of its script string, as written
  PieceEnd end;
};

// The pieces a script hands the page, each a call of the piece receiver:
// ...RECEIVER(sequence,index,'text',end);
std::vector<PieceScript> pieces_of(const std::string& script) {
  const std::string open = std::string(kPieceReceiver) + "(";
  std::vector<PieceScript> pieces;
  std::size_t at = script.find(open);
  while (at != std::string::npos) {
    PieceScript piece{};
    const std::size_t comma = script.find(',', at);
    const std::size_t quote = script.find('\'', at);
    piece.sequence = std::stoull(script.substr(at + open.size(), comma - at - open.size()));
    piece.index = std::stoull(script.substr(comma + 1, quote - comma - 2));
    std::size_t close = quote + 1;
    while (script[close] != '\'') {
      close += script[close] == '\\' ? 2 : 1;
    }
    piece.text = script.substr(quote + 1, close - quote - 1);
    piece.end = static_cast<PieceEnd>(script[close + 2] - '0');
    pieces.push_back(std::move(piece));
    at = script.find(open, close);
  }
  return pieces;
}

std::optional<PieceScript> piece_of(const std::string& script) {
  std::vector<PieceScript> pieces = pieces_of(script);
  if (pieces.size() != 1) {
    return std::nullopt;
  }
  return std::move(pieces.front());
}

// The string that pieces of a long string read as in the page: their script strings hold the
// JSON string's escapes, with quotes escaped again.
std::string string_piece_value(const std::string& text) {
  std::string inside;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\'') {
      inside += '\'';
      ++i;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      inside += text.substr(i, 2);
      ++i;
    } else {
      inside += text[i];
    }
  }
  return json::Json::parse("\"" + inside + "\"").get<std::string>();
}

// Joins the pieces of long deliveries as the page does: a piece that does not follow the one
// before drops the rest.
class PieceReader {
public:
  // The batch that `piece` completes, if it completes one.
  std::optional<json::Json> read(const PieceScript& piece) {
    if (piece.index == 0) {
      pieces_ = {piece.sequence, 0, {}, {}};
    } else if (pieces_.sequence != piece.sequence || pieces_.next != piece.index) {
      pieces_ = {};
      return std::nullopt;
    }
    ++pieces_.next;
    pieces_.parts.push_back(piece.text);
    if (piece.end == PieceEnd::more) {
      return std::nullopt;
    }
    std::string whole;
    if (piece.end == PieceEnd::string) {
      // Joined before reading: a JSON reader takes no half of a pair of \u escapes.
      for (const std::string& part : pieces_.parts) {
        whole += part;
      }
      pieces_.parts.clear();
      pieces_.strings.push_back(string_piece_value(whole));
      ++strings_apart;
      return std::nullopt;
    }
    for (const std::string& part : pieces_.parts) {
      whole += unquoted(part, 0, part.size());
    }
    const json::Json rest = json::Json::parse(whole);
    json::Json batch = rest[1];
    for (std::size_t i = 0; i < rest[0].size(); ++i) {
      json::Json* holder = &batch[0][1];
      for (const json::Json& step : rest[0][i]) {
        holder = step.is_string() ? &(*holder)[step.get<std::string>()]
                                  : &(*holder)[step.get<std::size_t>()];
      }
      *holder = pieces_.strings.at(i);
    }
    pieces_ = {};
    return batch;
  }

  std::size_t strings_apart = 0;

private:
  struct Pieces {
    std::uint64_t sequence = 0;
    std::size_t next = 0;
    std::vector<std::string> parts;   // of the part being read
    std::vector<std::string> strings; // long strings read so far
  };
  Pieces pieces_;
};

class FakeEngine final : public WebEngine {
public:
  void navigate(const std::string&) override {}
  // The page takes its time: the script counts as run at the next turn of the loop.
  void eval(const std::string& script, std::function<void()> done) override {
    if (done) {
      dispatch(std::move(done));
    }
    scripts.push_back(script);
    const std::vector<PieceScript> pieces = pieces_of(script);
    if (pieces.empty()) {
      deliver(json::Json::parse(delivered_json(script)));
      return;
    }
    ++piece_scripts;
    for (const PieceScript& piece : pieces) {
      ++pieces_read;
      if (std::optional<json::Json> batch = reader.read(piece)) {
        deliver(*batch);
      }
    }
  }
  void deliver(const json::Json& batch) {
    batch_sizes_.push_back(batch.size());
    for (const json::Json& item : batch) {
      deliveries_.push_back(item);
    }
  }
  void dispatch(std::function<void()> task) override {
    std::lock_guard guard(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_all();
  }
  void init(const std::string& script) override { init_scripts.push_back(script); }

  // Runs dispatched tasks on this thread until `enough` holds. The deadline only ends a
  // failing test; a flood under the sanitizers on a loaded machine can take tens of seconds.
  void run_until(const std::function<bool()>& enough) {
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!enough() && std::chrono::steady_clock::now() < deadline) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, 10ms, [this] { return !tasks_.empty(); });
        if (tasks_.empty()) {
          continue;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  void run_pending() {
    run_until([this] {
      std::lock_guard guard(mutex_);
      return tasks_.empty();
    });
  }

  // Every delivery of every script so far, as [callback, payload] pairs.
  const std::vector<json::Json>& deliveries() const { return deliveries_; }
  // How many deliveries each script carried.
  const std::vector<std::size_t>& batch_sizes() const { return batch_sizes_; }

  std::vector<std::string> scripts;
  // Scripts that held pieces, and the pieces in them.
  std::size_t piece_scripts = 0;
  std::size_t pieces_read = 0;
  PieceReader reader;
  std::vector<std::string> init_scripts;

private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<json::Json> deliveries_;
  std::vector<std::size_t> batch_sizes_;
};

class FakePlugins final : public ShellPlugins {
public:
  void show_message(const MessageDialog& dialog, std::function<void(std::string)> done) override {
    messages.push_back(dialog);
    pending_message = std::move(done);
  }
  void show_open(const OpenDialogOptions& options,
                 std::function<void(std::vector<std::string>)> done) override {
    opens.push_back(options);
    done(open_answer);
  }
  void show_save(const SaveDialogOptions&,
                 std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  Status open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  void reveal_item_in_dir(const std::string& path, std::function<void(Status)> done) override {
    revealed.push_back(path);
    done(fail("No such file or directory (os error 2)"));
  }

  std::vector<MessageDialog> messages;
  std::function<void(std::string)> pending_message;
  std::vector<OpenDialogOptions> opens;
  std::vector<std::string> open_answer;
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
};

CommandAnswer echo_body(const CommandArgs& args, CommandEnv&) {
  return json::OrderedJson(args.string("text"));
}

// An answer the body wrote as JSON text itself.
CommandAnswer written_body(const CommandArgs&, CommandEnv&) {
  return json::Outgoing::written(R"([1,{"a":"it's \"b\"\u2028"},null])");
}

// Sends `count` messages from the worker thread, then answers.
CommandAnswer stream_body(const CommandArgs& args, CommandEnv&) {
  ChannelPtr channel = args.channel("onEvent");
  for (int i = 0; i < 300; ++i) {
    channel->send(json::OrderedJson(i));
  }
  return json::OrderedJson("finished");
}

// Messages the flood has handed to the outbox so far.
std::atomic<int> flood_sent{0};

// More messages than the outbox holds at once: the worker has to wait for the page.
CommandAnswer flood_body(const CommandArgs& args, CommandEnv&) {
  ChannelPtr channel = args.channel("onEvent");
  const int count = static_cast<int>(PageOutbox::kMaxQueued) * 2 + 7;
  for (int i = 0; i < count; ++i) {
    if (!channel->send(json::OrderedJson(i))) {
      return fail("undeliverable at " + std::to_string(i));
    }
    ++flood_sent;
  }
  return json::OrderedJson(count);
}

std::vector<CommandSpec> test_table() {
  return {
      {"echo", Runs::main_thread, {string_arg("text")}, echo_body},
      {"stream", Runs::task, {channel_arg("onEvent")}, stream_body},
      {"flood", Runs::task, {channel_arg("onEvent")}, flood_body},
      {"later", Runs::task, {}, {}},
      {"written", Runs::task, {}, written_body},
  };
}

const std::string kOrigin = "quenbrix://app";

class BridgeTest : public ::testing::Test {
protected:
  BridgeTest()
      : app_(std::make_shared<testing::TestApp>()),
        dispatcher_(test_table(), cancellations_, *runtime_), manifest_(make_manifest()),
        bridge_(
            engine_,
            [this](CommandCall call) { return dispatcher_.dispatch_command(std::move(call)); },
            plugins_, app_, manifest_, kOrigin) {}

  // Senders still waiting for room give up, so the workers can be joined; they are joined
  // before the bridge they send through goes away.
  ~BridgeTest() override {
    bridge_.close();
    runtime_.reset();
  }

  static AppManifest make_manifest() {
    AppManifest manifest;
    manifest.granted_plugin_commands = {"plugin:dialog|message", "plugin:dialog|open",
                                        "plugin:dialog|save", "plugin:opener|open_url",
                                        "plugin:opener|reveal_item_in_dir"};
    manifest.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    return manifest;
  }

  void call(std::uint64_t callback, const std::string& cmd, json::Json args,
            CallSource source = {kOrigin, true}) {
    json::Json message{{"cmd", cmd}, {"callback", callback}, {"bytes", false}, {"args", args}};
    bridge_.receive(message.dump(), source);
  }

  // The answer delivered to `callback`, waiting for it while running the main thread.
  json::Json answer(std::uint64_t callback) {
    std::size_t seen = 0;
    std::optional<json::Json> found;
    engine_.run_until([&] {
      const std::vector<json::Json>& all = engine_.deliveries();
      for (; seen < all.size() && !found; ++seen) {
        if (all[seen][0] == callback) {
          found = all[seen][1];
        }
      }
      return found.has_value();
    });
    return found.value_or(json::Json());
  }

  Cancellations cancellations_;
  std::unique_ptr<TaskRuntime> runtime_ = std::make_unique<TaskRuntime>();
  FakeEngine engine_;
  FakePlugins plugins_;
  std::shared_ptr<testing::TestApp> app_;
  CommandDispatcher dispatcher_;
  AppManifest manifest_;
  Bridge bridge_;
};

TEST_F(BridgeTest, UnknownNameRejectsWithTheNotFoundText) {
  call(1, "nope", json::Json::object());
  call(2, "later", json::Json::object());
  EXPECT_EQ(answer(1), (json::Json{{"ok", false}, {"value", "Command nope not found"}}));
  EXPECT_EQ(answer(2), (json::Json{{"ok", false}, {"value", "Command later not found"}}));
}

TEST_F(BridgeTest, MainThreadCommandAnswersThroughTheQueue) {
  call(4, "echo", {{"text", "hi"}});
  EXPECT_TRUE(engine_.scripts.empty()) << "answers wait for the main loop";
  EXPECT_EQ(answer(4), (json::Json{{"ok", true}, {"value", "hi"}}));
}

TEST_F(BridgeTest, AnAnswerWrittenAsTextReachesThePageAsItsValue) {
  call(6, "written", json::Json::object());
  EXPECT_EQ(answer(6),
            (json::Json{{"ok", true},
                        {"value", json::Json::array({1, {{"a", "it's \"b\"\u2028"}}, nullptr})}}));
}

TEST_F(BridgeTest, ArgumentFailuresComeFromTheDispatcher) {
  call(5, "echo", json::Json::object());
  EXPECT_EQ(answer(5)["value"],
            "invalid args `text` for command `echo`: command echo missing required key text");
}

TEST_F(BridgeTest, ChannelMessagesArriveInOrderBeforeTheEndAndTheAnswer) {
  call(10, "stream", {{"onEvent", "__CHANNEL__:11"}});
  answer(10);
  std::vector<json::Json> events;
  std::optional<std::size_t> answer_position;
  for (const json::Json& delivery : engine_.deliveries()) {
    if (delivery[0] == 11) {
      events.push_back(delivery[1]);
    } else if (delivery[0] == 10) {
      answer_position = events.size();
    }
  }
  ASSERT_EQ(events.size(), 301u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(events[i], (json::Json{{"index", i}, {"message", i}}));
  }
  EXPECT_EQ(events[300], (json::Json{{"index", 300}, {"end", true}}));
  EXPECT_EQ(answer_position, 301u) << "the answer comes after every channel message";
}

TEST_F(BridgeTest, FloodWaitsForThePageAndArrivesWholeInBoundedBatches) {
  call(12, "flood", {{"onEvent", "__CHANNEL__:13"}});
  const json::Json answered = answer(12);
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  const int count = answered["value"].get<int>();
  int expected = 0;
  for (const json::Json& delivery : engine_.deliveries()) {
    if (delivery[0] == 13 && delivery[1].contains("message")) {
      ASSERT_EQ(delivery[1]["index"], expected);
      ++expected;
    }
  }
  EXPECT_EQ(expected, count);
  for (const std::size_t size : engine_.batch_sizes()) {
    EXPECT_LE(size, PageOutbox::kMaxBatch);
  }
}

TEST_F(BridgeTest, WaitingSenderGivesUpWhenTheWindowCloses) {
  flood_sent = 0;
  call(14, "flood", {{"onEvent", "__CHANNEL__:15"}});
  // The worker has filled the queue and waits for room; close without ever draining.
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (flood_sent < static_cast<int>(PageOutbox::kMaxQueued) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(flood_sent, static_cast<int>(PageOutbox::kMaxQueued));
  bridge_.close();
  // Joining the workers waits for the flood to give up.
  runtime_.reset();
  engine_.run_pending();
  EXPECT_TRUE(engine_.scripts.empty()) << "nothing is delivered after the close";
}

TEST_F(BridgeTest, CallsFromFramesOrOtherOriginsAreDropped) {
  call(20, "echo", {{"text", "x"}}, {kOrigin, false});
  call(21, "echo", {{"text", "x"}}, {"null", true});
  call(22, "echo", {{"text", "x"}}, {"https://example.org", true});
  call(23, "plugin:opener|open_url", {{"url", "https://example.org"}}, {kOrigin, false});
  engine_.run_pending();
  EXPECT_TRUE(engine_.scripts.empty());
  EXPECT_TRUE(plugins_.opened.empty());
}

TEST_F(BridgeTest, MalformedCallTextsAreDropped) {
  for (const char* text : {"", "{", "[]", R"({"cmd":"echo"})", R"({"cmd":1,"callback":2})",
                           R"({"cmd":"echo","callback":-1})"}) {
    bridge_.receive(text, {kOrigin, true});
  }
  engine_.run_pending();
  EXPECT_TRUE(engine_.scripts.empty());
}

TEST_F(BridgeTest, CallsNestedTooDeepAreRefusedWithoutRunning) {
  const auto call_text = [](int callback, const std::string& text, std::size_t levels) {
    return R"({"cmd":"echo","callback":)" + std::to_string(callback) + R"(,"args":{"text":")" +
           text + R"(","extra":)" + testing::nested_arrays(levels) + "}}";
  };
  bridge_.receive(call_text(40, "x", 100000), {kOrigin, true});
  EXPECT_EQ(answer(40),
            (json::Json{{"ok", false},
                        {"value", "invalid args for command `echo`: they nest deeper than 128 "
                                  "levels"}}));
  // The call, its arguments and 126 levels inside them: as deep as is taken.
  bridge_.receive(call_text(41, "y", 126), {kOrigin, true});
  EXPECT_EQ(answer(41), (json::Json{{"ok", true}, {"value", "y"}}));
  // Long enough to be read apart from the main thread: refused the same way.
  bridge_.receive(call_text(42, "z", Bridge::kReadApart), {kOrigin, true});
  EXPECT_EQ(answer(42)["value"],
            "invalid args for command `echo`: they nest deeper than 128 levels");
}

TEST_F(BridgeTest, LoneSurrogatesInArgumentsBecomeReplacementCharacters) {
  bridge_.receive(R"({"cmd":"echo","callback":7,"args":{"text":"a\ud800b"}})", {kOrigin, true});
  EXPECT_EQ(answer(7)["value"], "a\uFFFDb");
}

TEST_F(BridgeTest, AnswersForAReplacedPageAreDropped) {
  call(30, "stream", {{"onEvent", "__CHANNEL__:31"}});
  bridge_.page_changed();
  call(32, "echo", {{"text", "new page"}});
  answer(32);
  // Joining the workers waits for the stream task's sends and its answer.
  runtime_.reset();
  engine_.run_pending();
  for (const json::Json& delivery : engine_.deliveries()) {
    EXPECT_EQ(delivery[0], 32) << delivery.dump();
  }
}

TEST_F(BridgeTest, MessageDialogAnswersWithThePressedLabelOnceTheUserAnswers) {
  call(40, "plugin:dialog|message",
       {{"message", "Sure?"}, {"title", "Remove"}, {"kind", "warning"}, {"buttons", "YesNo"}});
  ASSERT_EQ(plugins_.messages.size(), 1u);
  EXPECT_EQ(plugins_.messages[0].buttons, (std::vector<std::string>{"Yes", "No"}));
  engine_.run_pending();
  EXPECT_TRUE(engine_.scripts.empty()) << "nothing is answered before the user";
  plugins_.pending_message("Yes");
  EXPECT_EQ(answer(40), (json::Json{{"ok", true}, {"value", "Yes"}}));
}

TEST_F(BridgeTest, FolderPickerAnswersThePathOrNull) {
  call(41, "plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", false}}}});
  EXPECT_EQ(answer(41)["value"], nullptr);
  plugins_.open_answer = {"/home/u/chats"};
  call(42, "plugin:dialog|open", {{"options", {{"directory", true}}}});
  EXPECT_EQ(answer(42)["value"], "/home/u/chats");
  call(43, "plugin:dialog|open", {{"options", {{"multiple", true}}}});
  EXPECT_EQ(answer(43)["value"], json::Json::array({"/home/u/chats"}));
}

TEST_F(BridgeTest, OpenerOpensOnlyAddressesInItsScope) {
  call(50, "plugin:opener|open_url", {{"url", "https://console.scaleway.com"}});
  call(51, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  call(52, "plugin:opener|open_url", {{"url", "https://x.org"}, {"with", "firefox"}});
  EXPECT_EQ(answer(50), (json::Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(answer(51)["value"], "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(answer(52)["ok"], false);
  EXPECT_EQ(plugins_.opened, std::vector<std::string>{"https://console.scaleway.com"});
}

TEST_F(BridgeTest, PluginCommandsOutsideTheGrantsAreRefused) {
  call(60, "plugin:opener|open_path", {{"path", "/bin/sh"}});
  call(61, "plugin:fs|read_file", {{"path", "/etc/passwd"}});
  EXPECT_EQ(answer(60)["value"], "Command plugin:opener|open_path not allowed");
  EXPECT_EQ(answer(61)["value"], "Command plugin:fs|read_file not found");
}

TEST_F(BridgeTest, RevealPassesTheFileManagersFailureOn) {
  call(62, "plugin:opener|reveal_item_in_dir", {{"paths", {"/gone"}}});
  EXPECT_EQ(answer(62)["value"], "No such file or directory (os error 2)");
  EXPECT_EQ(plugins_.revealed, std::vector<std::string>{"/gone"});
}

TEST_F(BridgeTest, InstallPutsThePageScriptWithItsTransport) {
  bridge_.install("(text) => send(text)");
  ASSERT_EQ(engine_.init_scripts.size(), 1u);
  const std::string& script = engine_.init_scripts[0];
  EXPECT_NE(script.find("const post = (text) => send(text);"), std::string::npos);
  EXPECT_NE(script.find("\"__QUENBRIX_RECEIVE__\""), std::string::npos);
  EXPECT_NE(script.find("\"__QUENBRIX_RECEIVE_PIECE__\""), std::string::npos);
  EXPECT_NE(script.find("const piece_length = 1048576;"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);
}

TEST_F(BridgeTest, ALongAnswerComesAPiecePerScriptBeforeWhatFollowsIt) {
  const std::string text = "long 'text' \\ é " + std::string(PageOutbox::kPieceSize * 5 / 2, 'x');
  call(60, "echo", {{"text", text}});
  call(61, "echo", {{"text", "short"}});
  EXPECT_EQ(answer(61)["value"], "short");
  ASSERT_EQ(engine_.deliveries().size(), 2u);
  EXPECT_EQ(engine_.deliveries()[0], json::Json::array({60, {{"ok", true}, {"value", text}}}));
  // The text in three pieces apart from the rest of the answer, which comes last; pieces that
  // follow each other share a script as far as its length allows.
  EXPECT_EQ(engine_.pieces_read, 4u);
  EXPECT_EQ(engine_.piece_scripts, 2u);
  EXPECT_EQ(engine_.reader.strings_apart, 1u);
  for (const std::string& script : engine_.scripts) {
    EXPECT_LT(script.size(), PageOutbox::kLongestWhole + 400);
  }
}

TEST_F(BridgeTest, AnswersUpToTheLongestWholeComeWholeInBatchesNoLongerThanIt) {
  // Short calls, served at once, so that all their answers wait for the first drain.
  const std::size_t each = Bridge::kReadApart - 100;
  const int count = static_cast<int>(3 * PageOutbox::kLongestWhole / each);
  for (int i = 0; i < count; ++i) {
    call(100 + i, "echo", {{"text", std::string(each, static_cast<char>('a' + i % 26))}});
  }
  ASSERT_EQ(answer(100 + count - 1)["ok"], true);
  ASSERT_EQ(engine_.deliveries().size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(engine_.deliveries()[i][0], 100 + i);
  }
  EXPECT_EQ(engine_.piece_scripts, 0u);
  EXPECT_GE(engine_.scripts.size(), 3u) << "the answers were never batched apart";
  for (const std::string& script : engine_.scripts) {
    EXPECT_LT(script.size(), PageOutbox::kLongestWhole + 200);
  }
  // One answer as long as a whole may be goes in one script.
  const std::string text(PageOutbox::kLongestWhole - 100, 'w');
  call(200, "echo", {{"text", text}});
  EXPECT_EQ(answer(200)["value"], text);
  EXPECT_EQ(engine_.piece_scripts, 0u);
}

TEST_F(BridgeTest, ALongCallIsServedBeforeTheShortCallsAfterIt) {
  const std::string text(Bridge::kReadApart + 10, 'y');
  call(62, "echo", {{"text", text}});
  call(63, "echo", {{"text", "after"}});
  call(64, "echo", {{"text", "and after"}});
  answer(64);
  ASSERT_EQ(engine_.deliveries().size(), 3u);
  EXPECT_EQ(engine_.deliveries()[0][1]["value"], text);
  EXPECT_EQ(engine_.deliveries()[1][1]["value"], "after");
  EXPECT_EQ(engine_.deliveries()[2][1]["value"], "and after");
}

TEST_F(BridgeTest, TheAnswerToALongCallFromAReplacedPageIsDropped) {
  call(65, "echo", {{"text", std::string(Bridge::kReadApart + 10, 'z')}});
  bridge_.page_changed();
  call(66, "echo", {{"text", "new page"}});
  EXPECT_EQ(answer(66)["value"], "new page");
  engine_.run_pending();
  for (const json::Json& delivery : engine_.deliveries()) {
    EXPECT_EQ(delivery[0], 66) << delivery.dump().substr(0, 80);
  }
}

TEST_F(BridgeTest, ALongCallFromAFrameIsDroppedUnread) {
  call(67, "echo", {{"text", std::string(Bridge::kReadApart + 10, 'w')}}, {kOrigin, false});
  call(68, "echo", {{"text", "x"}}, {kOrigin, false});
  engine_.run_pending();
  EXPECT_TRUE(engine_.scripts.empty());
}

// A call text cut into `count` pieces as the page sends a long one, each led by its mark.
std::vector<std::string> call_pieces(const std::string& text, std::size_t count) {
  std::vector<std::string> pieces;
  const std::size_t size = text.size() / count + 1;
  for (std::size_t at = 0; at < text.size(); at += size) {
    const char mark = at == 0                    ? kFirstCallPiece
                      : at + size >= text.size() ? kLastCallPiece
                                                 : kNextCallPiece;
    pieces.push_back(mark + text.substr(at, size));
  }
  return pieces;
}

std::string echo_call(std::uint64_t callback, const std::string& text) {
  return json::Json{{"cmd", "echo"}, {"callback", callback}, {"args", {{"text", text}}}}.dump();
}

TEST_F(BridgeTest, ACallSentInPiecesIsServedWholeOnceItsLastPieceCame) {
  const std::string text = "pieces " + std::string(Bridge::kReadApart, 'q');
  for (const std::string& piece : call_pieces(echo_call(80, text), 4)) {
    // Pieces from a frame are no part of it.
    bridge_.receive(kFirstCallPiece + echo_call(81, "frame"), {kOrigin, false});
    bridge_.receive(piece, {kOrigin, true});
  }
  EXPECT_EQ(answer(80)["value"], text);
  engine_.run_pending();
  EXPECT_EQ(engine_.deliveries().size(), 1u);
}

TEST_F(BridgeTest, ACallWhosePiecesWereCutShortIsNeverServed) {
  const std::vector<std::string> pieces = call_pieces(echo_call(82, "cut short"), 3);
  // Its start went to the page before; then one interrupted by a whole call.
  bridge_.receive(pieces[0], {kOrigin, true});
  bridge_.page_changed();
  bridge_.receive(pieces[1], {kOrigin, true});
  bridge_.receive(pieces[2], {kOrigin, true});
  bridge_.receive(call_pieces(echo_call(83, "interrupted"), 3)[0], {kOrigin, true});
  bridge_.receive(echo_call(84, "whole"), {kOrigin, true});
  for (const std::string& piece : call_pieces(echo_call(83, "interrupted"), 3)) {
    if (piece[0] != kFirstCallPiece) {
      bridge_.receive(piece, {kOrigin, true});
    }
  }
  EXPECT_EQ(answer(84)["value"], "whole");
  engine_.run_pending();
  EXPECT_EQ(engine_.deliveries().size(), 1u);
}

// A call whose long strings go before it, apart from its JSON, as the page sends them.
std::vector<std::string> call_with_strings_apart(std::uint64_t callback,
                                                 const std::vector<std::string>& strings) {
  json::Json args{{"text", nullptr}, {"others", json::Json::array()}};
  json::Json places = json::Json::array({json::Json::array({"text"})});
  for (std::size_t i = 1; i < strings.size(); ++i) {
    args["others"].push_back(nullptr);
    places.push_back(json::Json::array({"others", i - 1}));
  }
  std::vector<std::string> texts;
  for (const std::string& string : strings) {
    texts.push_back(kCallStringMark + string);
  }
  texts.push_back(
      json::Json{{"cmd", "echo"}, {"callback", callback}, {"args", args}, {"strings", places}}
          .dump());
  return texts;
}

TEST_F(BridgeTest, StringsSentApartTakeTheirPlacesInTheCallAfterThem) {
  // The first call is long enough to be read apart: the strings of the next still go to it.
  call(90, "echo", {{"text", std::string(Bridge::kReadApart + 10, 'r')}});
  const std::string first = "first é 😀 " + std::string(PageOutbox::kPieceSize, 'f');
  const std::vector<std::string> texts = call_with_strings_apart(91, {first, "second"});
  // The first string comes in pieces, as a long one does; a frame's string is no part of it.
  for (const std::string& piece : call_pieces(texts[0], 3)) {
    bridge_.receive(piece, {kOrigin, true});
  }
  bridge_.receive(kCallStringMark + std::string("from a frame"), {kOrigin, false});
  bridge_.receive(texts[1], {kOrigin, true});
  bridge_.receive(texts[2], {kOrigin, true});
  call(92, "echo", {{"text", "after"}});
  EXPECT_EQ(answer(92)["value"], "after");
  ASSERT_EQ(engine_.deliveries().size(), 3u);
  EXPECT_EQ(engine_.deliveries()[0][0], 90);
  EXPECT_EQ(engine_.deliveries()[1], json::Json::array({91, {{"ok", true}, {"value", first}}}));
}

TEST_F(BridgeTest, ACallWhoseStringsDidNotAllComeIsRefused) {
  const std::string refusal =
      "invalid args for command `echo`: its long texts did not arrive whole";
  // The strings went to the page this one replaced.
  std::vector<std::string> texts = call_with_strings_apart(93, {"one", "two"});
  bridge_.receive(texts[0], {kOrigin, true});
  bridge_.receive(texts[1], {kOrigin, true});
  bridge_.page_changed();
  bridge_.receive(texts[2], {kOrigin, true});
  EXPECT_EQ(answer(93), (json::Json{{"ok", false}, {"value", refusal}}));
  // One string short; then strings before a call that names none.
  texts = call_with_strings_apart(94, {"one", "two"});
  bridge_.receive(texts[1], {kOrigin, true});
  bridge_.receive(texts[2], {kOrigin, true});
  EXPECT_EQ(answer(94), (json::Json{{"ok", false}, {"value", refusal}}));
  bridge_.receive(kCallStringMark + std::string("stray"), {kOrigin, true});
  call(95, "echo", {{"text", "plain"}});
  EXPECT_EQ(answer(95), (json::Json{{"ok", false}, {"value", refusal}}));
  // The strings are spent: the next call is served.
  call(96, "echo", {{"text", "plain"}});
  EXPECT_EQ(answer(96)["value"], "plain");
}

TEST(PageOutboxPieces, ALongDeliveryCutShortByANewPageSendsNoMoreOfIt) {
  FakeEngine engine;
  const auto outbox = std::make_shared<PageOutbox>(engine);
  const std::uint64_t old_page = outbox->generation();
  const std::string payload = "\"" + std::string(PageOutbox::kPieceSize * 3, 'p') + "\"";
  ASSERT_TRUE(outbox->post(old_page, 70, payload));
  engine.run_until([&] { return engine.scripts.size() == 1; });
  outbox->next_generation();
  ASSERT_TRUE(outbox->post(outbox->generation(), 71, "\"new\""));
  engine.run_pending();
  EXPECT_EQ(engine.piece_scripts, 1u) << "the pieces left of the old page's delivery are dropped";
  ASSERT_EQ(engine.deliveries().size(), 1u);
  EXPECT_EQ(engine.deliveries()[0], json::Json::array({71, "new"}));
}

// The batch that the scripts of a delivery's pieces hand the page.
std::optional<json::Json> read_pieces(const std::vector<DeliveryPiece>& pieces) {
  PieceReader reader;
  std::optional<json::Json> batch;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_FALSE(batch.has_value()) << "a batch before the last piece";
    batch = reader.read(piece_of(script_of_piece(4, i, pieces[i])).value());
  }
  return batch;
}

TEST(DeliveryPieces, CutBetweenCharactersAndJoinBackIntoABatchOfTheOneDelivery) {
  const std::string payload = R"({"ok":true,"value":"it's é, € and 😀 with \"quotes\", \\ and )"
                              "\u2028"
                              R"( end"})";
  for (const std::size_t size : {1u, 2u, 3u, 5u, 8u, 13u, 64u, 1000u}) {
    const std::vector<DeliveryPiece> pieces = delivery_pieces(9, payload, size);
    for (const DeliveryPiece& piece : pieces) {
      const std::string text = unquoted(piece.text, 0, piece.text.size());
      ASSERT_FALSE(text.empty());
      // Each piece is a script string of its own, so none may start inside a character.
      EXPECT_NE(static_cast<unsigned char>(text[0]) & 0xC0, 0x80) << size;
    }
    EXPECT_EQ(read_pieces(pieces), json::Json::parse("[[9," + payload + "]]")) << size;
    EXPECT_EQ(pieces.size() > 1, size < payload.size() + 12) << size;
  }
}

// Whether every escape in the inside of a script string ends within it, and no character is
// cut: each piece is a script string of its own.
bool whole_script_string(const std::string& text) {
  if (!text.empty() && (static_cast<unsigned char>(text[0]) & 0xC0) == 0x80) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      const std::size_t length = i + 1 < text.size() && text[i + 1] == 'u' ? 6 : 2;
      if (i + length > text.size()) {
        return false;
      }
      i += length - 1;
    }
  }
  return true;
}

TEST(DeliveryPieces, LongStringsGoApartAndReadBackInTheirPlaces) {
  // Quotes, backslashes, escapes, line separators and characters of every length, at every
  // parity of a piece's end.
  std::string tricky;
  while (tricky.size() < kLongDeliveryString + 100) {
    tricky += "it's \\ \" \n\t é € 😀 \u2028 \u2029 \x01 ";
  }
  const json::OrderedJson value = {
      {"ok", true},
      {"value",
       {{"messages", json::OrderedJson::array({{{"text", tricky}, {"n", 1}},
                                               {{"text", "short"}, {"dataUrl", tricky + "!"}}})},
        {"key \"with\" é", tricky},
        {"list", json::OrderedJson::array({"short", tricky, nullptr, tricky})}}}};
  const std::string payload = json::write_compact(value);
  for (const std::size_t size : {1000u, 4093u, 65536u, 1u << 20}) {
    const std::vector<DeliveryPiece> pieces = delivery_pieces(9, payload, size);
    std::size_t strings = 0;
    for (const DeliveryPiece& piece : pieces) {
      strings += piece.end == PieceEnd::string ? 1 : 0;
      EXPECT_TRUE(whole_script_string(piece.text)) << size;
      EXPECT_LT(piece.text.size(), size + size / 4 + 16) << size;
    }
    EXPECT_EQ(strings, 5u) << size;
    const std::optional<json::Json> batch = read_pieces(pieces);
    ASSERT_TRUE(batch.has_value()) << size;
    EXPECT_EQ(*batch, json::Json::array({json::Json::array({9, json::Json::parse(payload)})}))
        << size;
  }
}

TEST(LongStringValues, FindsTheLongValuesAndTheirPlacesButNoKeys) {
  const std::string key(20, 'k');
  const std::string json = R"({"a":"xxxxxxxxxx","b":["s",{")" + key +
                           R"(":"yyyyyyyyyy","c":"z"}],"e\"q":["s","wwwwwwwwww\"w"],")" + key +
                           R"(":1})";
  const std::vector<StringToken> found = long_string_values(json, 12);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].place, R"(["a"])");
  EXPECT_EQ(json.substr(found[0].begin, found[0].end - found[0].begin), "\"xxxxxxxxxx\"");
  EXPECT_EQ(found[1].place, "[\"b\",1,\"" + key + "\"]");
  EXPECT_EQ(found[2].place, R"(["e\"q",1])");
  EXPECT_EQ(json.substr(found[2].begin, found[2].end - found[2].begin), R"("wwwwwwwwww\"w")");
  EXPECT_TRUE(long_string_values(R"(["short"])", 12).empty());
  ASSERT_EQ(long_string_values(R"("a long one")", 12).size(), 1u);
  EXPECT_EQ(long_string_values(R"("a long one")", 12)[0].place, "[]");
}

TEST(DeliveryScript, EscapesLineSeparators) {
  const std::string script =
      delivery_script({{3, json::write_compact(json::OrderedJson("a\u2028b"))}});
  EXPECT_NE(script.find(R"([[3,"a\u2028b"]])"), std::string::npos) << script;
}

TEST(DeliveryScript, HandsTheBatchToJsonParseAsOneStringThatReadsBackWhole) {
  const json::OrderedJson payload = {{"ok", true},
                                     {"value", "quote ' backslash \\ \" line\nend \u2029 \\u2028"}};
  const std::string script = delivery_script({{7, json::write_compact(payload)}});
  EXPECT_EQ(script.rfind("typeof window.__QUENBRIX_RECEIVE__ === \"function\" && "
                         "window.__QUENBRIX_RECEIVE__(JSON.parse('",
                         0),
            0u)
      << script;
  EXPECT_EQ(json::Json::parse(delivered_json(script)),
            json::Json::array({json::Json::array({7, json::Json(payload)})}));
}

TEST(LoneSurrogates, OnlyUnpairedEscapesAreReplaced) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"}, {R"("\ud83d")", R"("\ufffd")"},
      {R"("\ude00x")", R"("\ufffdx")"},           {R"("\\ud800")", R"("\\ud800")"},
      {R"("\ud800\u0041")", R"("\ufffd\u0041")"}, {R"("\n\u00e9")", R"("\n\u00e9")"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(replace_lone_surrogate_escapes(in), out) << in;
  }
}

} // namespace
} // namespace quenbrix
