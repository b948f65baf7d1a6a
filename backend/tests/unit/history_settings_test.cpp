#include <gtest/gtest.h>

#include <sys/stat.h>

#include "conversations/conversation_commands.h"
#include "conversations/history_settings.h"
#include "settings/app_settings.h"
#include "support/conversation_fixture.h"
#include "support/settings_fixture.h"
#include "text/unicode_text.h"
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
using testing::store_history_dir;
using testing::TempDir;
using testing::TestApp;
using testing::write_file;

// Two conversations, one with an image, saved into the folder the settings name.
void save_two(const TestApp& app) {
  ASSERT_TRUE(save_conversation(app, make_conversation("a", "1", data_url_of_size(9000))));
  ASSERT_TRUE(save_conversation(app, make_conversation("b", "2")));
}

// Every file under the folder with its content, for before-and-after comparisons.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
    }
  }
  return files;
}

TEST(HistorySettings, ReadsTheStoredSwitchAndFolderAsTheyAre) {
  TestApp app;
  EXPECT_EQ(json::write_record_compact(get_history_settings(app).value()),
            R"({"save_history":true,"dir":""})");
  store_history_dir(app, "  /somewhere  ", false);
  EXPECT_EQ(json::write_record_compact(get_history_settings(app).value()),
            R"({"save_history":false,"dir":"  /somewhere  "})");
  write_file(settings_file(app), "{");
  EXPECT_EQ(get_history_settings(app).error(), "EOF while parsing an object at line 1 column 1");
}

TEST(HistorySettings, TheSameFolderWrittenDifferentlyMovesNothing) {
  struct Case {
    std::string name;
    std::string stored; // relative to the temporary root; "" for the default
    std::function<std::string(const fs::path& root, const fs::path& folder)> sent;
  };
  const std::vector<Case> cases = {
      {"trailing separator", "h", [](auto&, auto& f) { return f.string() + "/"; }},
      {"doubled separator", "h/in", [](auto& r, auto&) { return (r / "h").string() + "//in"; }},
      {"dot component", "h", [](auto& r, auto&) { return (r / "." / "h" / ".").string(); }},
      {"parent component", "h", [](auto& r, auto&) { return (r / "h" / ".." / "h").string(); }},
      {"link to the folder", "h",
       [](auto& r, auto& f) {
         fs::create_directory_symlink(f, r / "link");
         return (r / "link").string();
       }},
      {"default folder by its full path", "", [](auto&, auto& f) { return f.string(); }},
      {"surrounding spaces", "h", [](auto&, auto& f) { return "  " + f.string() + "\t"; }},
  };
  for (const Case& c : cases) {
    TestApp app;
    const fs::path folder = c.stored.empty() ? default_history(app) : app.root() / c.stored;
    store_history_dir(app, c.stored.empty() ? "" : folder.string());
    save_two(app);
    const auto before = snapshot(folder);
    const std::string sent = c.sent(app.root(), folder);

    ASSERT_TRUE(set_history_settings(app, {false, sent})) << c.name;

    EXPECT_EQ(snapshot(folder), before) << c.name;
    const AppSettings stored = load_settings(app).value();
    EXPECT_EQ(stored.history_dir, text::trim(sent)) << c.name;
    EXPECT_FALSE(stored.save_history) << c.name;
    EXPECT_EQ(stored.about_you, "kept") << c.name;
    EXPECT_EQ(load_conversation(app, "a")->messages[0]["attachments"][0]["dataUrl"],
              data_url_of_size(9000))
        << c.name;
  }
}

TEST(HistorySettings, MovingTakesTheStoresFilesAndLeavesEverythingElse) {
  TestApp app;
  const fs::path old_folder = app.root() / "old";
  const fs::path new_folder = app.root() / "deep" / "new";
  store_history_dir(app, old_folder.string());
  save_two(app);
  const std::string conversation_a = read_file(old_folder / "a.json");
  const std::string index = read_file(old_folder / "index.json");
  const std::vector<std::string> assets = entry_names(old_folder / "assets");
  ASSERT_EQ(assets.size(), 1u);
  const std::vector<std::string> foreign = {"package.json", "UP.JSON",   ".json",
                                            "leftover.tmp", "notes.txt", "tool-config.json"};
  for (const std::string& name : foreign) {
    write_file(old_folder / name, name == "tool-config.json" ? R"({"id":1})" : "{}");
  }
  write_file(old_folder / "sub" / "inner.json", "{}");
  write_file(old_folder / "folder.json" / "x", "{}");

  ASSERT_TRUE(set_history_settings(app, {false, " " + new_folder.string() + " "}));

  EXPECT_EQ(entry_names(new_folder),
            (std::vector<std::string>{"a.json", "assets", "b.json", "index.json"}));
  EXPECT_EQ(read_file(new_folder / "a.json"), conversation_a);
  EXPECT_EQ(read_file(new_folder / "index.json"), index);
  EXPECT_EQ(entry_names(new_folder / "assets"), assets);
  EXPECT_EQ(entry_names(old_folder),
            (std::vector<std::string>{".json", "UP.JSON", "folder.json", "leftover.tmp",
                                      "notes.txt", "package.json", "sub", "tool-config.json"}));
  EXPECT_EQ(load_settings(app)->history_dir, new_folder.string());
  EXPECT_FALSE(load_settings(app)->save_history);
  EXPECT_EQ(load_conversation(app, "a")->messages[0]["attachments"][0]["dataUrl"],
            data_url_of_size(9000));
}

TEST(HistorySettings, AForeignFileInTheOldAssetsFolderKeepsIt) {
  TestApp app;
  const fs::path old_folder = app.root() / "old";
  store_history_dir(app, old_folder.string());
  save_two(app);
  write_file(old_folder / "assets" / "photo.png", "mine");
  ASSERT_TRUE(set_history_settings(app, {true, (app.root() / "new").string()}));
  EXPECT_EQ(entry_names(old_folder / "assets"), std::vector<std::string>{"photo.png"});
  EXPECT_EQ(entry_names(app.root() / "new" / "assets").size(), 1u);
}

TEST(HistorySettings, OnlySpacesMovesBackToTheDefaultFolder) {
  TestApp app;
  const fs::path old_folder = app.root() / "old";
  store_history_dir(app, old_folder.string());
  save_two(app);
  ASSERT_TRUE(set_history_settings(app, {true, "   "}));
  EXPECT_EQ(load_settings(app)->history_dir, "");
  EXPECT_EQ(entry_names(default_history(app)),
            (std::vector<std::string>{"a.json", "assets", "b.json", "index.json"}));
  EXPECT_EQ(entry_names(old_folder), std::vector<std::string>{});
}

TEST(HistorySettings, MovedFilesReplaceThoseOfTheSameNameAndOthersAreListedAgain) {
  TestApp app;
  const fs::path new_folder = app.root() / "new";
  save_two(app);
  write_file(new_folder / "a.json", R"({"id":"a","title":"stale","updated_at":"0","messages":[]})");
  write_file(new_folder / "index.json", "[]");
  write_file(new_folder / "only.json",
             R"({"id":"only","title":"T","updated_at":"3","messages":[]})");

  ASSERT_TRUE(set_history_settings(app, {true, new_folder.string()}));

  EXPECT_EQ(load_conversation(app, "a")->title, "Title a");
  Result<std::vector<ConversationMeta>> listed = list_conversations(app);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->front().id, "only");
}

TEST(HistorySettings, WithoutOldAssetsNoAssetsFolderIsMade) {
  TestApp app;
  ASSERT_TRUE(save_conversation(app, make_conversation("a", "1")));
  ASSERT_TRUE(set_history_settings(app, {true, (app.root() / "new").string()}));
  EXPECT_EQ(entry_names(app.root() / "new"), (std::vector<std::string>{"a.json", "index.json"}));
  EXPECT_EQ(entry_names(default_history(app)), std::vector<std::string>{});
}

TEST(HistorySettings, ANewFolderInsideTheOldOneReceivesTheFiles) {
  TestApp app;
  save_two(app);
  const fs::path inner = default_history(app) / "inner";
  ASSERT_TRUE(set_history_settings(app, {true, inner.string()}));
  EXPECT_EQ(entry_names(default_history(app)), std::vector<std::string>{"inner"});
  EXPECT_EQ(entry_names(inner),
            (std::vector<std::string>{"a.json", "assets", "b.json", "index.json"}));
}

TEST(HistorySettings, MovingAcrossFileSystemsCopiesAndRemovesTheSource) {
  const fs::path shm = "/dev/shm";
  struct stat tmp_info {
  }, shm_info{};
  if (::stat(shm.c_str(), &shm_info) != 0 || ::access(shm.c_str(), W_OK) != 0 ||
      ::stat(fs::temp_directory_path().c_str(), &tmp_info) != 0 ||
      tmp_info.st_dev == shm_info.st_dev) {
    GTEST_SKIP() << "no second file system to move to";
  }
  TestApp app;
  const fs::path other = shm / ("quenbrix-test-" + std::to_string(::getpid()));
  save_two(app);
  const auto before = snapshot(default_history(app));
  ASSERT_TRUE(set_history_settings(app, {true, other.string()}));
  EXPECT_EQ(snapshot(other), before);
  EXPECT_EQ(entry_names(default_history(app)), std::vector<std::string>{});
  std::error_code ignored;
  fs::remove_all(other, ignored);
}

TEST(HistorySettings, AStoredFolderThatCannotBeMadeStopsEveryChange) {
  TestApp app;
  write_file(app.root() / "file", "x");
  const std::string unreachable = (app.root() / "file" / "history").string();
  store_history_dir(app, unreachable);
  const std::string settings_before = read_file(settings_file(app));

  const Status changed = set_history_settings(app, {false, (app.root() / "new").string()});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(settings_file(app)), settings_before);
  EXPECT_FALSE(fs::exists(app.root() / "new"));
  EXPECT_EQ(reveal_history_dir(app).error(), "Not a directory (os error 20)");

  // A new folder that cannot be made stops the change the same way.
  store_history_dir(app, "");
  EXPECT_EQ(set_history_settings(app, {false, unreachable}).error(),
            "Not a directory (os error 20)");
  EXPECT_TRUE(load_settings(app)->save_history);
}

TEST(HistorySettings, RevealingCreatesTheFolderAgainAndOpensIt) {
  TestApp app;
  const fs::path folder = app.root() / "gone";
  store_history_dir(app, folder.string());
  ASSERT_TRUE(reveal_history_dir(app));
  fs::remove_all(folder);
  ASSERT_TRUE(reveal_history_dir(app));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(app.opener_.opened(), (std::vector<std::string>{folder.string(), folder.string()}));
  app.opener_.failure = "no file manager";
  EXPECT_EQ(reveal_history_dir(app).error(), "no file manager");
}

TEST(HistorySettings, MovingAFileOntoItselfKeepsIt) {
  TempDir dir;
  write_file(dir.path() / "a.json", "content");
  fs::create_directory_symlink(dir.path(), dir.path() / "same");
  move_file(dir.path() / "a.json", dir.path() / "same" / "a.json");
  EXPECT_EQ(read_file(dir.path() / "a.json"), "content");
}

TEST(HistorySettings, FolderComparisonIgnoresOnlySpellingAndOneFolderOnDisk) {
  TempDir dir;
  const fs::path a = dir.path() / "a";
  fs::create_directories(a / "b");
  EXPECT_TRUE(same_folder(a, a.string() + "/"));
  EXPECT_TRUE(same_folder(a, a.string() + "/./"));
  EXPECT_TRUE(same_folder(a / "b", a.string() + "//b"));
  EXPECT_TRUE(same_folder(a, a / "b" / ".."));
  EXPECT_FALSE(same_folder(a, a / "b"));
  EXPECT_FALSE(same_folder(a / "missing", a / "missing" / "other"));
  EXPECT_FALSE(same_folder("rel", "/rel"));
}

} // namespace
} // namespace quenbrix
