/*
 * Fills a TestApp's folders, calls delete_all_data once per test, and compares what is left on
 * disk with exact lists of names and contents. Expected directory listings are complete, so a file
 * too many fails as surely as one too few. The tests cover a full store, an empty one, the default
 * and a chosen history folder, a history folder that cannot be written, and settings that do not
 * parse. Where deletion succeeds, the loaders are used only after it, to show that the emptied
 * store still reads as empty.
 */
#include <gtest/gtest.h>

#include "chat/compaction_path.h"
#include "conversations/conversation_commands.h"
#include "conversations/delete_all_data.h"
#include "memories/memories.h"
#include "projects/projects.h"
#include "settings/app_settings.h"
#include "support/conversation_fixture.h"
#include "support/settings_fixture.h"
#include "support/unwritable_folder.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

namespace fs = std::filesystem;
using testing::data_url_of_size;
using testing::default_history;
using testing::entry_names;
using testing::make_conversation;
using testing::read_file;
using testing::settings_file;
using testing::TestApp;
using testing::write_file;

// Mixes the two free texts that deletion must blank with choices that must survive it. Resetting
// the file to defaults and leaving it untouched would therefore both fail the comparison.
AppSettings personal_settings() {
  AppSettings settings;
  settings.search_provider = "linkup";
  settings.image_provider = "bfl";
  settings.save_history = false;
  settings.about_you = "I like tea";
  settings.custom_instructions = "Be brief";
  settings.auto_memory = false;
  settings.workspace_dir = "/work/space";
  return settings;
}

TEST(DeleteAllData, RemovesTheUsersWorkAndKeepsEverythingElse) {
  TestApp app;
  ASSERT_TRUE(save_conversation(app, make_conversation("a", "1", data_url_of_size(9000))));
  ASSERT_TRUE(save_conversation(app, make_conversation("b", "2")));
  ASSERT_TRUE(save_settings(app, personal_settings()));
  const fs::path data = app.data_dir();
  const fs::path history = default_history(app);
  write_file(compaction_path(app, "a").value(), "{}");
  write_file(data / "projects" / "p1.json", "{}");
  write_file(data / "memories.json", R"([{"id":"m","text":"likes tea","created_at":"1"}])");
  // The byte \xff cannot occur in UTF-8, so this text could not be read as memories. Such
  // leftovers still hold personal facts and must go too, including the numbered one below.
  write_file(data / "memories.json.unreadable", "\xff facts");
  write_file(data / "memories.json.unreadable-2", "\xff more facts");
  write_file(data / "settings.json.unreadable", "{\"about_you\": \"caf\xe9\"}");
  write_file(data / "usage.json", "usage");
  write_file(data / "pricing.json", "pricing");
  // What the user keeps in the same folder is not the store's to delete.
  const std::map<std::string, std::string> kept_in_history = {
      {"package.json", R"({"name":"x"})"},
      {"UP.JSON", "{}"},
      {".json", "{}"},
      {"notes.txt", "n"},
      {"sub/inner.json", "{}"},
      {"assets/photo.png", "mine"},
  };
  // Each name is a near miss for a deletion that goes by file name: valid JSON that is no
  // conversation, an upper-case extension, an empty stem, another extension, a subfolder, and a
  // foreign file inside assets.
  for (const auto& [name, content] : kept_in_history) {
    write_file(history / name, content);
  }

  ASSERT_TRUE(delete_all_data(app));

  for (const auto& [name, content] : kept_in_history) {
    EXPECT_EQ(read_file(history / name), content) << name;
  }
  // The list is in byte order, so capitals come before small letters. The index.json of the
  // history is absent because it goes with the conversations.
  EXPECT_EQ(entry_names(history), (std::vector<std::string>{".json", "UP.JSON", "assets",
                                                            "notes.txt", "package.json", "sub"}));
  EXPECT_EQ(entry_names(history / "assets"), std::vector<std::string>{"photo.png"});
  // The projects folder itself goes, not just p1.json, and so do all three unreadable copies.
  EXPECT_EQ(entry_names(data), (std::vector<std::string>{"conversations", "pricing.json",
                                                         "settings.json", "usage.json"}));
  EXPECT_EQ(read_file(data / "usage.json"), "usage");
  EXPECT_EQ(read_file(data / "pricing.json"), "pricing");
  AppSettings expected = personal_settings();
  expected.about_you.clear();
  expected.custom_instructions.clear();
  // Compares the whole file, so a lost choice or a change of layout fails as well as a text left
  // behind.
  EXPECT_EQ(read_file(settings_file(app)), json::write_record_pretty(expected));
  EXPECT_EQ(list_conversations(app)->size(), 0u);
  EXPECT_EQ(list_projects(app)->size(), 0u);
  EXPECT_EQ(load_memories(app)->size(), 0u);
}

TEST(DeleteAllData, WhatCouldNotBeDeletedIsReportedAndTheRestIsDone) {
  TestApp app;
  ASSERT_TRUE(save_conversation(app, make_conversation("a", "1")));
  ASSERT_TRUE(save_settings(app, personal_settings()));
  write_file(app.data_dir() / "memories.json", R"([{"id":"m","text":"likes tea"}])");
  write_file(app.data_dir() / "projects" / "p.json", R"({"id":"p","name":"P"})");
  const fs::path history = default_history(app);
  // Made after the saves above, which have to write into this folder.
  const testing::UnwritableFolder locked(history);
  if (!locked.made()) {
    GTEST_SKIP() << "no folder can be made unwritable here";
  }

  const Status deleted = delete_all_data(app);

  ASSERT_FALSE(deleted);
  // rfind with position 0 can match only at the very start, which makes this a starts-with test.
  // The system's own reason follows the last colon and is left unchecked.
  EXPECT_EQ(deleted.error().rfind(
                "some data could not be deleted: " + (history / "index.json").string() + ": ", 0),
            0u)
      << deleted.error();
  // Failures are joined with "; ", so the first one does not end the work and a.json is attempted
  // after index.json.
  EXPECT_NE(deleted.error().find("; " + (history / "a.json").string() + ": "), std::string::npos)
      << deleted.error();
  EXPECT_EQ(list_conversations(app)->size(), 1u);
  // Everything else went as usual.
  EXPECT_EQ(list_projects(app)->size(), 0u);
  EXPECT_EQ(load_memories(app)->size(), 0u);
  EXPECT_EQ(load_settings(app)->about_you, "");
}

TEST(DeleteAllData, TheDefaultFolderLosesOnlyItsConversationsAndAssets) {
  TestApp app;
  ASSERT_TRUE(save_conversation(app, make_conversation("a", "1", data_url_of_size(9000))));
  ASSERT_TRUE(delete_all_data(app));
  EXPECT_TRUE(fs::is_directory(default_history(app)));
  EXPECT_EQ(entry_names(default_history(app)), std::vector<std::string>{});
}

TEST(DeleteAllData, WithNothingStoredOnlyThePersonalTextsAreWritten) {
  TestApp app;
  ASSERT_TRUE(delete_all_data(app));
  // The settings file is written even though none existed, with every value at its default.
  EXPECT_EQ(read_file(settings_file(app)), json::write_record_pretty(AppSettings{}));
  EXPECT_EQ(entry_names(app.data_dir()),
            (std::vector<std::string>{"conversations", "settings.json"}));
}

TEST(DeleteAllData, AMalformedSettingsFileStopsItBeforeAnythingIsRemoved) {
  TestApp app;
  ASSERT_TRUE(save_conversation(app, make_conversation("a", "1")));
  write_file(app.data_dir() / "memories.json", "[]");
  write_file(settings_file(app), "{\"about_you\": 3}");
  // The settings are parsed before the first removal. In {"about_you": 3} the brace is column 1,
  // the quoted key fills columns 2 to 12, then come the colon and a space, so the 3 sits at column
  // 15.
  EXPECT_EQ(delete_all_data(app).error(),
            "invalid type: integer `3`, expected a string at line 1 column 15");
  EXPECT_TRUE(fs::exists(default_history(app) / "a.json"));
  EXPECT_TRUE(fs::exists(app.data_dir() / "memories.json"));
}

TEST(DeleteAllData, AChosenHistoryFolderIsEmptiedButKept) {
  TestApp app;
  AppSettings settings;
  settings.history_dir = (app.root() / "chosen").string();
  ASSERT_TRUE(save_settings(app, settings));
  ASSERT_TRUE(save_conversation(app, make_conversation("a", "1", data_url_of_size(9000))));
  ASSERT_TRUE(delete_all_data(app));
  EXPECT_TRUE(fs::is_directory(app.root() / "chosen"));
  EXPECT_EQ(entry_names(app.root() / "chosen"), std::vector<std::string>{});
  // The choice of folder is a setting, not personal text, so later conversations still go to the
  // same place.
  EXPECT_EQ(load_settings(app)->history_dir, settings.history_dir);
}

} // namespace
} // namespace quenbrix
