// A history folder the user chose may hold files of their own, some of them looking much like
// the store's. Every store command leaves those byte for byte as they were, and where the
// store would need one of their names it says so instead of writing over it.
#include <gtest/gtest.h>

#include <map>

#include "conversations/conversation_assets.h"
#include "conversations/conversation_store.h"
#include "support/command_harness.h"
#include "support/conversation_fixture.h"
#include "support/settings_fixture.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::Answer;
using testing::CommandHarness;
using testing::data_url_of_size;
using testing::read_file;
using testing::store_history_dir;
using testing::write_file;

// What stands at a path: the content of a file, the target of a link, or nothing.
std::string state_of(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (fs::is_symlink(status)) {
    return "link to " + fs::read_symlink(path, error).string();
  }
  if (fs::is_regular_file(status)) {
    return "file " + read_file(path);
  }
  return fs::exists(status) ? "other" : "missing";
}

Json conversation_json(const std::string& id, const std::string& updated_at,
                       const std::string& image = "") {
  return json::Json::parse(
      json::write_record_compact(testing::make_conversation(id, updated_at, image)));
}

std::vector<std::string> ids_of(const Answer& listed) {
  std::vector<std::string> ids;
  for (const auto& entry : listed.value) {
    ids.push_back(entry["id"].get<std::string>());
  }
  return ids;
}

class ForeignFiles : public ::testing::Test {
protected:
  void SetUp() override {
    const fs::path outside = root() / "outside";
    user_files_ = {
        {history() / "index.json", R"({"my":"index"})"},
        {history() / "notes.json", R"({"id":"n1","title":"My notes"})"},
        {history() / "todo.json", R"({"id":"todo","title":"Todo"})"},
        {history() / "a (conflicted copy).json",
         R"({"id":"a","title":"Copy","updated_at":"9","messages":[]})"},
        {history() / "assets" / "a-0123456789abcdef", "my bytes"},
        {history() / "assets" / "zz-fedcba9876543210", "data:text/plain,mine"},
        {outside / "secret.txt", "data:secret"},
        {outside / "conversation.json",
         R"({"id":"link","title":"Outside","updated_at":"8","messages":[]})"},
    };
    for (const auto& [path, content] : user_files_) {
      write_file(path, content);
    }
    fs::create_symlink(outside / "secret.txt", history() / "assets" / "a-1111111111111111");
    fs::create_symlink(outside / "conversation.json", history() / "link.json");
    for (const fs::path& link :
         {history() / "assets" / "a-1111111111111111", history() / "link.json"}) {
      user_files_.emplace(link, "");
    }
    for (auto& [path, state] : user_files_) {
      state = state_of(path);
    }
    store_history_dir(*harness.app, history().string());
  }

  fs::path root() const { return harness.app->root(); }
  fs::path history() const { return root() / "chosen"; }

  void expect_user_files_intact(const std::string& after) {
    for (const auto& [path, state] : user_files_) {
      EXPECT_EQ(state_of(path), state) << path << " after " << after;
    }
  }

  // The call's answer; every call is followed by a look at the user's files.
  Answer call(const std::string& name, Json args = Json::object()) {
    Answer answer = harness.call(name, std::move(args));
    expect_user_files_intact(name);
    return answer;
  }

  CommandHarness harness;
  std::map<fs::path, std::string> user_files_;
};

TEST_F(ForeignFiles, EveryStoreCommandLeavesTheUsersFilesAsTheyWere) {
  const std::string image = data_url_of_size(9000);
  EXPECT_EQ(call("list_conversations").compact(), "[]");
  ASSERT_TRUE(
      call("save_conversation", {{"conversation", conversation_json("a", "1", image)}}).resolved);
  ASSERT_TRUE(
      call("save_conversation", {{"conversation", conversation_json("b", "2", image)}}).resolved);
  // Listed once each, and nothing of the user's is taken for a conversation.
  EXPECT_EQ(ids_of(call("list_conversations")), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids_of(call("list_conversations")), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(
      call("load_conversation", {{"id", "a"}}).value["messages"][0]["attachments"][0]["dataUrl"],
      image);
  EXPECT_EQ(call("load_conversation", {{"id", "link"}}).failure(),
            (history() / "link.json").string() + " is not a regular file");

  // The names of the user's files are not the store's to take.
  for (const std::string id : {"notes", "todo"}) {
    EXPECT_EQ(call("save_conversation", {{"conversation", conversation_json(id, "3")}}).failure(),
              "the history folder holds a file named " + id +
                  ".json that is not a saved conversation; it is left as it is");
    EXPECT_TRUE(call("delete_conversation", {{"id", id}}).resolved);
  }
  EXPECT_TRUE(call("delete_conversation", {{"id", "link"}}).resolved);

  ASSERT_TRUE(call("delete_conversation", {{"id", "a"}}).resolved);
  EXPECT_EQ(ids_of(call("list_conversations")), std::vector<std::string>{"b"});
  EXPECT_EQ(call("get_history_settings").compact(),
            R"({"save_history":true,"dir":")" + history().string() + R"("})");

  // Away to a folder of its own: the store's files go, the user's stay.
  const fs::path moved = root() / "moved";
  ASSERT_TRUE(call("set_history_settings",
                   {{"settings", {{"save_history", true}, {"dir", moved.string()}}}})
                  .resolved);
  EXPECT_EQ(ids_of(call("list_conversations")), std::vector<std::string>{"b"});
  EXPECT_EQ(testing::entry_names(moved),
            (std::vector<std::string>{"assets", "b.json", "index.json"}));
  EXPECT_EQ(testing::entry_names(moved / "assets"),
            std::vector<std::string>{asset_name("b", image)});
  // Back again: the user's index holds the name the store's index needs.
  EXPECT_EQ(call("set_history_settings",
                 {{"settings", {{"save_history", true}, {"dir", history().string()}}}})
                .failure(),
            "the history folder was not changed: " + (history() / "index.json").string() +
                " already exists and is no index of conversations");
  EXPECT_TRUE(fs::exists(moved / "b.json"));

  ASSERT_TRUE(call("save_project", {{"project", {{"id", "p"}, {"name", "P"}}}}).resolved);
  EXPECT_EQ(call("list_projects").value.size(), 1u);
  EXPECT_TRUE(call("get_project", {{"id", "p"}}).resolved);
  EXPECT_TRUE(call("delete_project", {{"id", "p"}}).resolved);
  const Answer added = call("add_memories", {{"texts", {"likes tea"}}});
  ASSERT_TRUE(added.resolved) << added.failure();
  EXPECT_EQ(call("list_memories").value.size(), 1u);
  EXPECT_TRUE(call("delete_memory", {{"id", added.value[0]["id"].get<std::string>()}}).resolved);

  // Deleting all data in the user's folder takes the store's files only.
  store_history_dir(*harness.app, history().string());
  ASSERT_TRUE(
      call("save_conversation", {{"conversation", conversation_json("c", "4", image)}}).resolved);
  const Answer deleted = call("delete_all_data");
  EXPECT_TRUE(deleted.resolved) << deleted.failure();
  EXPECT_EQ(call("list_conversations").compact(), "[]");
  EXPECT_FALSE(fs::exists(history() / "c.json"));
  EXPECT_FALSE(fs::exists(history() / "assets" / asset_name("c", image)));
}

TEST_F(ForeignFiles, MovingIntoTheUsersFolderAndAwayAgainLeavesTheirFilesAsTheyWere) {
  // Without an index of the user's this time, so that the store's files can move in.
  fs::remove(history() / "index.json");
  user_files_.erase(history() / "index.json");
  const std::vector<std::string> users_names = {"a (conflicted copy).json", "assets", "link.json",
                                                "notes.json", "todo.json"};
  const std::vector<std::string> users_assets = {"a-0123456789abcdef", "a-1111111111111111",
                                                 "zz-fedcba9876543210"};
  const std::string image = data_url_of_size(9000);
  const Json there = {{"save_history", true}, {"dir", history().string()}};
  store_history_dir(*harness.app, "");
  ASSERT_TRUE(
      call("save_conversation", {{"conversation", conversation_json("a", "1", image)}}).resolved);
  ASSERT_TRUE(
      call("save_conversation", {{"conversation", conversation_json("b", "2", image)}}).resolved);

  ASSERT_EQ(call("set_history_settings", {{"settings", there}}).failure(), "<resolved>");
  EXPECT_EQ(ids_of(call("list_conversations")), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(
      call("load_conversation", {{"id", "a"}}).value["messages"][0]["attachments"][0]["dataUrl"],
      image);
  ASSERT_TRUE(
      call("save_conversation", {{"conversation", conversation_json("c", "3", image)}}).resolved);
  ASSERT_TRUE(call("delete_conversation", {{"id", "b"}}).resolved);
  EXPECT_EQ(ids_of(call("list_conversations")), (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(call("reveal_history_dir").resolved);
  EXPECT_EQ(harness.app->opener_.opened(), std::vector<std::string>{history().string()});

  // The same folder with saving switched off: nothing moves and nothing is saved.
  ASSERT_TRUE(call("set_history_settings",
                   {{"settings", {{"save_history", false}, {"dir", history().string() + "/"}}}})
                  .resolved);
  EXPECT_EQ(call("save_conversation", {{"conversation", conversation_json("d", "4")}}).compact(),
            "false");
  ASSERT_TRUE(call("set_history_settings", {{"settings", there}}).resolved);

  // Away: the store's files go, the user's stay where they were.
  const fs::path away = root() / "away";
  ASSERT_EQ(
      call("set_history_settings", {{"settings", {{"save_history", true}, {"dir", away.string()}}}})
          .failure(),
      "<resolved>");
  EXPECT_EQ(testing::entry_names(history()), users_names);
  EXPECT_EQ(testing::entry_names(history() / "assets"), users_assets);
  EXPECT_EQ(testing::entry_names(away),
            (std::vector<std::string>{"a.json", "assets", "c.json", "index.json"}));
  EXPECT_EQ(ids_of(call("list_conversations")), (std::vector<std::string>{"c", "a"}));

  // And back, then everything of the store's deleted there.
  ASSERT_EQ(call("set_history_settings", {{"settings", there}}).failure(), "<resolved>");
  EXPECT_EQ(ids_of(call("list_conversations")), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(call("delete_all_data").failure(), "<resolved>");
  EXPECT_EQ(call("list_conversations").compact(), "[]");
  EXPECT_EQ(testing::entry_names(history()), users_names);
  EXPECT_EQ(testing::entry_names(history() / "assets"), users_assets);
}

TEST_F(ForeignFiles, NoLinkInOrAsTheAssetsFolderIsFollowed) {
  const std::string image = data_url_of_size(9000);
  ASSERT_TRUE(
      call("save_conversation", {{"conversation", conversation_json("a", "1", image)}}).resolved);
  const std::string name = asset_name("a", image);
  const std::string reference = "asset://" + name;

  // The asset file replaced by a link to a file elsewhere that reads like an image.
  write_file(root() / "elsewhere" / name, image);
  fs::remove(history() / "assets" / name);
  fs::create_symlink(root() / "elsewhere" / name, history() / "assets" / name);
  EXPECT_EQ(
      call("load_conversation", {{"id", "a"}}).value["messages"][0]["attachments"][0]["dataUrl"],
      reference);
  EXPECT_EQ(
      call("save_conversation", {{"conversation", conversation_json("a", "2", image)}}).failure(),
      (history() / "assets" / name).string() + " is not an asset file");
  EXPECT_TRUE(call("delete_conversation", {{"id", "a"}}).resolved);
  EXPECT_EQ(read_file(root() / "elsewhere" / name), image);
  fs::remove(history() / "assets" / name);

  // The whole assets folder a link to one that holds what looks like the store's files.
  ASSERT_TRUE(call("save_conversation", {{"conversation", conversation_json("b", "1")}}).resolved);
  const fs::path real = root() / "real-assets";
  fs::rename(history() / "assets", real);
  fs::create_directory_symlink(real, history() / "assets");
  write_file(real / asset_name("b", image), image);
  std::map<fs::path, std::string> moved_files;
  for (auto& [path, state] : user_files_) {
    const bool in_assets = path.parent_path() == history() / "assets";
    moved_files.emplace(in_assets ? real / path.filename() : path, state);
  }
  moved_files.emplace(real / asset_name("b", image), state_of(real / asset_name("b", image)));
  moved_files.emplace(history() / "assets", state_of(history() / "assets"));
  user_files_ = moved_files;
  Json with_reference = conversation_json("b", "2");
  with_reference["messages"][0]["image"] = "asset://" + asset_name("b", image);
  ASSERT_TRUE(call("save_conversation", {{"conversation", with_reference}}).resolved);
  EXPECT_EQ(call("load_conversation", {{"id", "b"}}).value["messages"][0]["image"],
            "asset://" + asset_name("b", image));
  EXPECT_EQ(
      call("save_conversation", {{"conversation", conversation_json("b", "3", image)}}).failure(),
      (history() / "assets").string() + " is a link, not a folder");
  EXPECT_EQ(call("set_history_settings",
                 {{"settings", {{"save_history", true}, {"dir", (root() / "new").string()}}}})
                .failure(),
            "the history folder was not changed: " + (history() / "assets").string() +
                " is a link, not a folder");
  EXPECT_TRUE(call("delete_conversation", {{"id", "b"}}).resolved);
  EXPECT_TRUE(call("delete_all_data").resolved);
}

TEST_F(ForeignFiles, TwoIdsOfOneFileNameNeverReplaceEachOther) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"c.1", "c1"}, {"a/b", "a\nb"}, {"x y", "xy"}};
  for (const auto& [first, second] : pairs) {
    ASSERT_TRUE(
        call("save_conversation", {{"conversation", conversation_json(first, "1")}}).resolved)
        << first;
    const std::string file_name = conversation_file_id(second).value() + ".json";
    EXPECT_EQ(
        call("save_conversation", {{"conversation", conversation_json(second, "2")}}).failure(),
        "another conversation is stored under the file name " + file_name)
        << second;
    // Deleting the second id leaves the first conversation and its summary alone.
    write_file(harness.app->data_dir() / "compactions" / file_name, "{}");
    EXPECT_TRUE(call("delete_conversation", {{"id", second}}).resolved) << second;
    EXPECT_EQ(read_file(harness.app->data_dir() / "compactions" / file_name), "{}") << second;
    const Answer kept = call("load_conversation", {{"id", first}});
    ASSERT_TRUE(kept.resolved) << kept.failure();
    EXPECT_EQ(kept.value["id"], first);
    // The same id saves over itself.
    EXPECT_TRUE(
        call("save_conversation", {{"conversation", conversation_json(first, "3")}}).resolved)
        << first;
  }
  // Without an index of the store's (the folder's index.json is the user's), equal times
  // come in the order of the files' names.
  EXPECT_EQ(ids_of(call("list_conversations")), (std::vector<std::string>{"a/b", "c.1", "x y"}));
}

TEST_F(ForeignFiles, DeletingAConversationLeavesItsCopiesUnlisted) {
  // With an index of the store's own this time, which a listing keeps as it is.
  fs::remove(history() / "index.json");
  user_files_.erase(history() / "index.json");
  ASSERT_TRUE(call("save_conversation", {{"conversation", conversation_json("a", "1")}}).resolved);
  EXPECT_EQ(ids_of(call("list_conversations")), std::vector<std::string>{"a"});
  const std::string index = read_file(history() / "index.json");
  EXPECT_EQ(ids_of(call("list_conversations")), std::vector<std::string>{"a"});
  EXPECT_EQ(read_file(history() / "index.json"), index);
  ASSERT_TRUE(call("delete_conversation", {{"id", "a"}}).resolved);
  EXPECT_EQ(call("list_conversations").compact(), "[]");
  EXPECT_EQ(read_file(history() / "index.json"), "[]");
}

} // namespace
} // namespace quenbrix
