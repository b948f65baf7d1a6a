// Which entries of the history folder are conversations: the listing, moving the folder
// and deleting all data must agree, whatever else the folder holds.

#include <gtest/gtest.h>

#include "conversations/conversation_commands.h"
#include "conversations/delete_all_data.h"
#include "conversations/history_settings.h"
#include "support/conversation_fixture.h"
#include "support/fifo_guard.h"
#include "support/settings_fixture.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

namespace fs = std::filesystem;
using testing::data_url_of_size;
using testing::entry_names;
using testing::finishes_within;
using testing::kBlockingLimit;
using testing::make_conversation;
using testing::make_fifo;
using testing::store_history_dir;
using testing::TestApp;
using testing::write_file;

std::string conversation_file(const std::string& id, const std::string& updated_at) {
  return json::write_record_compact(make_conversation(id, updated_at));
}

// The entries the store counts as its own, and those it must leave where they are.
struct HistoryFixture {
  std::vector<std::string> stored;
  std::vector<std::string> foreign;
  fs::path pipe;
};

HistoryFixture fill_history(const TestApp& app, const fs::path& folder) {
  EXPECT_TRUE(save_conversation(app, make_conversation("a", "1", data_url_of_size(9000))));
  EXPECT_TRUE(save_conversation(app, make_conversation("b", "2")));
  // Named by the index, though it no longer reads: the sidebar still shows it.
  EXPECT_TRUE(save_conversation(app, make_conversation("broken", "3")));
  write_file(folder / "broken.json", "{\"id\":");
  // Conversations under names the store would not give them, e.g. copied in by hand: the
  // name does not lead back to the file, so they are not the store's.
  write_file(folder / "my chat.json", conversation_file("my chat", "4"));
  write_file(folder / "\xc3\xbcn\xc3\xaf.json", conversation_file("\xc3\xbcn\xc3\xaf", "5"));
  write_file(folder / "Index.json", conversation_file("Index", "6"));
  write_file(folder / "a (copy).json", conversation_file("a", "7"));

  write_file(folder / "\xff.json", conversation_file("latin", "7"));
  write_file(folder / "package.json", R"({"name":"x"})");
  write_file(folder / "folder.json" / "inside.json", conversation_file("inside", "8"));
  write_file(app.root() / "elsewhere.json", conversation_file("linked", "9"));
  fs::create_symlink(app.root() / "elsewhere.json", folder / "link.json");
  make_fifo(folder / "pipe.json");
  return {{"a.json", "assets", "b.json", "broken.json", "index.json"},
          {"Index.json", "a (copy).json", "folder.json", "link.json", "my chat.json",
           "package.json", "pipe.json", "\xc3\xbcn\xc3\xaf.json", "\xff.json"},
          folder / "pipe.json"};
}

// The listing as the page gets it; "<blocked>" when it did not answer in time.
std::string listing(const TestApp& app, const fs::path& pipe) {
  std::string answer;
  const bool answered = finishes_within(kBlockingLimit, {pipe}, [&] {
    Result<std::vector<ConversationMeta>> listed = list_conversations(app);
    answer = listed ? json::write_compact(json::encode(*listed)) : listed.error();
  });
  return answered ? answer : "<blocked>";
}

std::vector<std::string> listed_ids(const std::string& answer) {
  const json::Json listed = json::Json::parse(answer, nullptr, false);
  if (!listed.is_array()) {
    return {answer};
  }
  std::vector<std::string> ids;
  for (const json::Json& entry : listed) {
    ids.push_back(entry["id"]);
  }
  return ids;
}

TEST(ConversationFiles, TheNewFolderListsWhatTheOldOneDid) {
  TestApp app;
  const fs::path old_folder = app.root() / "old";
  const fs::path new_folder = app.root() / "new";
  store_history_dir(app, old_folder.string());
  const HistoryFixture fixture = fill_history(app, old_folder);
  const std::string before = listing(app, fixture.pipe);
  ASSERT_EQ(listed_ids(before), (std::vector<std::string>{"broken", "b", "a"}));

  ASSERT_TRUE(set_history_settings(app, {true, new_folder.string()}));

  EXPECT_EQ(listing(app, fixture.pipe), before);
  EXPECT_EQ(entry_names(new_folder), fixture.stored);
  EXPECT_EQ(entry_names(old_folder), fixture.foreign);
}

TEST(ConversationFiles, AfterDeletingAllDataNothingIsListed) {
  TestApp app;
  const fs::path folder = app.root() / "chosen";
  store_history_dir(app, folder.string());
  const HistoryFixture fixture = fill_history(app, folder);
  ASSERT_EQ(listed_ids(listing(app, fixture.pipe)).size(), 3u);

  ASSERT_TRUE(delete_all_data(app));

  EXPECT_EQ(listing(app, fixture.pipe), "[]");
  EXPECT_EQ(entry_names(folder), fixture.foreign);
}

} // namespace
} // namespace quenbrix
