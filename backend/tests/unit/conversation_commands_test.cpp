/*
 * The tests call the conversation commands by name through the real dispatcher, as the page does,
 * and compare the complete answer text. Page turns a callback-based command into a blocking call
 * that returns one string. The commands of a test share one TestApp and its history folder, so the
 * order of calls matters: a listing shows what earlier saves and deletes left behind. Two further
 * tests skip the dispatcher and hold the direct text writers to the output of the general JSON
 * writer.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "conversations/conversation_commands.h"
#include "support/conversation_fixture.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

namespace fs = std::filesystem;
using testing::data_url_of_size;
using testing::default_history;
using testing::entry_names;
using testing::TestApp;

// The page's side of the command interface: one call, its answer as text.
class Page {
public:
  Page()
      : app_(std::make_shared<TestApp>()), dispatcher_(command_table(), cancellations_, runtime_) {}

  // "ok " or "error " followed by the compact answer.
  std::string call(const std::string& name, json::Json args = json::Json::object()) {
    // The promise is shared because it has to live as long as the callback, and std::promise
    // itself cannot be copied along with one.
    auto answered = std::make_shared<std::promise<std::string>>();
    // The future is taken before the call is handed over, since the answer may arrive from another
    // thread at once.
    std::future<std::string> answer = answered->get_future();
    CommandCall call;
    call.name = name;
    call.args = std::move(args);
    call.app = app_;
    call.answer = [answered](bool resolved, const json::Outgoing& value) {
      // The value is written to text inside the callback, so nothing refers to it after the
      // callback returns. A second answer to the same call would make set_value() throw.
      answered->set_value((resolved ? "ok " : "error ") + json::write_compact(value.value()));
    };
    EXPECT_TRUE(dispatcher_.dispatch_command(std::move(call))) << name;
    // Blocks until the command has answered, so a test can inspect the disk right after call()
    // returns. A command that gave no answer would hang here.
    return answer.get();
  }

  TestApp& app() { return *app_; }

private:
  // Members are built in this order and destroyed in reverse. The dispatcher is constructed from
  // cancellations_ and runtime_, so it has to stay declared after them.
  std::shared_ptr<TestApp> app_;
  Cancellations cancellations_;
  TaskRuntime runtime_;
  CommandDispatcher dispatcher_;
};

TEST(ConversationCommands, SaveListLoadAndDeleteThroughTheDispatcher) {
  Page page;
  // Long enough to be moved out of the conversation file into an asset, which the asset count
  // below relies on.
  const std::string image = data_url_of_size(20000);
  const json::Json conversation = {
      {"id", "c-1"},
      {"title", "Cats"},
      {"updated_at", "2024-06-01T08:00:00.000Z"},
      {"messages", json::Json::array({{{"role", "user"},
                                       {"text", "look"},
                                       {"attachments", json::Json::array({{{"dataUrl", image}}})}},
                                      {{"role", "assistant"}, {"image", image}}})}};
  EXPECT_EQ(page.call("save_conversation", {{"conversation", conversation}}), "ok true");
  // A record may also come as an array in field order: id, title, updated_at, messages. The fifth
  // value, project_id, is left out and is listed as null; messages may be any JSON value, here the
  // string "x".
  EXPECT_EQ(page.call("save_conversation",
                      {{"conversation", json::Json::array({"c-2", "Dogs", "2024-06-02", "x"})}}),
            "ok true");
  // The image occurs twice in c-1, as an attachment and as a message image, yet it is stored once.
  EXPECT_EQ(entry_names(default_history(page.app()) / "assets").size(), 1u);

  // Newest first, by comparing the times as text: "2024-06-02" beats "2024-06-01T08:00:00.000Z" at
  // the tenth character, although the two differ in length and form.
  EXPECT_EQ(
      page.call("list_conversations"),
      R"(ok [{"id":"c-2","title":"Dogs","updated_at":"2024-06-02","project_id":null},)"
      R"({"id":"c-1","title":"Cats","updated_at":"2024-06-01T08:00:00.000Z","project_id":null}])");

  const std::string loaded = page.call("load_conversation", {{"id", "c-1"}});
  // Compared inside EXPECT_TRUE so that a mismatch does not print the images in full.
  EXPECT_TRUE(loaded == R"(ok {"id":"c-1","title":"Cats","updated_at":"2024-06-01T08:00:00.000Z",)"
                        R"("messages":)" +
                            json::write_compact(conversation["messages"]) +
                            R"(,"project_id":null})");
  EXPECT_TRUE(loaded.find(image) != std::string::npos);

  EXPECT_EQ(page.call("delete_conversation", {{"id", "c-1"}}), "ok null");
  EXPECT_EQ(page.call("load_conversation", {{"id", "c-1"}}),
            R"x(error "No such file or directory (os error 2)")x");
  // Deleting c-1 takes its image along, while c-2 stays listed below.
  EXPECT_EQ(entry_names(default_history(page.app()) / "assets"), std::vector<std::string>{});
  EXPECT_EQ(page.call("list_conversations"),
            R"(ok [{"id":"c-2","title":"Dogs","updated_at":"2024-06-02","project_id":null}])");
}

TEST(ConversationCommands, TheListingIsWrittenAsItsEntriesWouldBeAsJsonValues) {
  // The rows cover what a hand-written encoder easily gets wrong: no entries at all, quotes,
  // backslashes, control characters, U+2028, a four-byte character, an absent project next to an
  // empty one, and broken UTF-8 such as the cut-off sequence E2 82.
  const std::vector<std::vector<ConversationMeta>> cases = {
      {},
      {{"a", "Plain", "2024-01-01T00:00:00.000Z", std::nullopt}},
      {{"q\"uote\\", "line\nbreak\ttab \u2028 \xF0\x9F\x90\x88 \x01", "", std::string("p-1")},
       {"", "", "2024", std::string("")},
       {"bad\xFF", "cut \xE2\x82", "\xC3", std::nullopt}},
  };
  for (const std::vector<ConversationMeta>& entries : cases) {
    EXPECT_EQ(listing_text(entries), json::write_compact(json::encode(entries)));
  }
}

TEST(ConversationCommands, AConversationIsWrittenAsItsRecordWouldBeAsAJsonValue) {
  // The mix of escapes, a surrogate pair, unsorted keys, an empty array and both number kinds has
  // to come out the same from both writers, at every depth.
  const json::Json messages = json::Json::parse(
      R"([{"role":"user","text":"a \"q\" \\ \n \u2028 \ud83d\udc08","z":1,"attachments":[]},)"
      R"({"role":"assistant","text":"","steps":["x"],"tokens":{"output":2,"input":1.5}}])");
  const std::vector<Conversation> cases = {
      {"c", "Title", "2024-01-01T00:00:00.000Z", json::Json::array(), std::nullopt},
      {"c-\xFF", "t \x01", "", messages, std::string("p")},
  };
  for (const Conversation& conversation : cases) {
    EXPECT_EQ(conversation_text(conversation), json::write_record_compact(conversation));
  }
}

TEST(ConversationCommands, ArgumentsAreCheckedBeforeAnythingIsStored) {
  Page page;
  // Wrong arguments are reported with the argument and the command named, and the message differs
  // between a field missing inside the record and the whole argument missing.
  EXPECT_EQ(
      page.call("save_conversation", {{"conversation", {{"id", "x"}}}}),
      R"(error "invalid args `conversation` for command `save_conversation`: missing field `title`")");
  EXPECT_EQ(
      page.call("save_conversation"),
      R"(error "invalid args `conversation` for command `save_conversation`: command save_conversation missing required key conversation")");
  EXPECT_EQ(
      page.call("load_conversation", {{"id", 3}}),
      R"(error "invalid args `id` for command `load_conversation`: invalid type: integer `3`, expected a string")");
  EXPECT_EQ(
      page.call("set_history_settings", {{"settings", {{"dir", nullptr}}}}),
      R"(error "invalid args `settings` for command `set_history_settings`: invalid type: null, expected a string")");
  // This record reads without error, null messages included. The refusal comes from the command
  // itself, because no usable character is left of the id "!", so the text has no "invalid args"
  // prefix.
  EXPECT_EQ(
      page.call("save_conversation",
                {{"conversation",
                  {{"id", "!"}, {"title", "t"}, {"updated_at", "u"}, {"messages", nullptr}}}}),
      R"(error "invalid id")");
  // None of the refused calls got as far as writing an index.
  EXPECT_FALSE(fs::exists(default_history(page.app()) / "index.json"));
}

TEST(ConversationCommands, HistorySettingsRevealAndDeleteAllDataAnswer) {
  Page page;
  EXPECT_EQ(page.call("get_history_settings"), R"(ok {"save_history":true,"dir":""})");
  const std::string folder = (page.app().root() / "chosen").string();
  EXPECT_EQ(
      page.call("set_history_settings", {{"settings", {{"save_history", false}, {"dir", folder}}}}),
      "ok null");
  EXPECT_EQ(page.call("get_history_settings"),
            R"(ok {"save_history":false,"dir":")" + folder + R"("})");
  // With saving switched off the command still succeeds; false tells the page that nothing was
  // stored.
  EXPECT_EQ(page.call("save_conversation",
                      {{"conversation", json::Json::array({"c", "T", "u", json::Json::array()})}}),
            "ok false");
  EXPECT_EQ(page.call("reveal_history_dir"), "ok null");
  // The folder from the settings is the one opened, not the default one.
  EXPECT_EQ(page.app().opener_.opened(), std::vector<std::string>{folder});
  EXPECT_EQ(page.call("delete_all_data"), "ok null");
}

} // namespace
} // namespace quenbrix
