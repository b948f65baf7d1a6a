/*
 * Checks how changing the history settings moves stored conversations between folders and what
 * stays put when the change fails. Tests typically fill a folder with save_two, call
 * set_history_settings, then compare folder listings, file contents and the stored settings with
 * what was there before. Failure cases take an Untouched record of both folders and the settings
 * file first, since a refused change must leave the three as they were. Other tests run saves in
 * parallel with a move, cross file systems, or call same_folder and HistoryMove::plan directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "conversations/conversation_assets.h"
#include "conversations/conversation_commands.h"
#include "conversations/conversation_store.h"
#include "conversations/history_move.h"
#include "conversations/history_settings.h"
#include "settings/app_settings.h"
#include "support/conversation_fixture.h"
#include "support/settings_fixture.h"
#include "support/sync_recorder.h"
#include "support/unwritable_folder.h"
#include "text/unicode_text.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

namespace fs = std::filesystem;
using testing::data_url_of_size;
using testing::default_history;
using testing::entry_names;
using testing::failure_of;
using testing::make_conversation;
using testing::read_file;
using testing::settings_file;
using testing::store_history_dir;
using testing::TempDir;
using testing::TestApp;
using testing::write_file;

// Two conversations, one with an image, saved into the folder the settings name.
void save_two(const TestApp& app) {
  // Only "a" carries an image, so the folder ends up with a.json, b.json, index.json and one file
  // under assets.
  ASSERT_TRUE(save_conversation(app, make_conversation("a", "1", data_url_of_size(9000))));
  ASSERT_TRUE(save_conversation(app, make_conversation("b", "2")));
}

// Every file under the folder with its content, for before-and-after comparisons.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Keys are paths relative to the folder, so snapshots of two different folders compare equal
  // when they hold the same files. Empty directories leave no trace in the map. The folder must
  // exist, because the directory iterator throws on a missing one.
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
  // The spaces around the path must come back untouched: reading reports the stored text, while
  // trimming happens when a folder is set.
  store_history_dir(app, "  /somewhere  ", false);
  EXPECT_EQ(json::write_record_compact(get_history_settings(app).value()),
            R"({"save_history":false,"dir":"  /somewhere  "})");
  // A settings file that is not valid JSON makes the read fail with the parser's message instead
  // of falling back to defaults.
  write_file(settings_file(app), "{");
  EXPECT_EQ(get_history_settings(app).error(), "EOF while parsing an object at line 1 column 1");
}

TEST(HistorySettings, TheSameFolderWrittenDifferentlyMovesNothing) {
  struct Case {
    std::string name;
    std::string stored; // relative to the temporary root; "" for the default
    // Builds the text to send once the conversations are saved, so a case can also prepare the
    // disk, as the link case does.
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
    // For the default case the stored setting stays empty while `folder` holds the path it stands
    // for; sending that full path must still count as the same folder.
    store_history_dir(app, c.stored.empty() ? "" : folder.string());
    save_two(app);
    const auto before = snapshot(folder);
    const std::string sent = c.sent(app.root(), folder);

    ASSERT_TRUE(set_history_settings(app, {false, sent})) << c.name;

    EXPECT_EQ(snapshot(folder), before) << c.name;
    const AppSettings stored = load_settings(app).value();
    // The setting takes the new spelling even though no file moves. Only the surrounding white
    // space goes: "  /h\t" is stored as "/h", while "/h/" keeps its slash.
    EXPECT_EQ(stored.history_dir, text::trim(sent)) << c.name;
    EXPECT_FALSE(stored.save_history) << c.name;
    // A field the change does not mention must survive the rewriting of the settings.
    EXPECT_EQ(stored.about_you, "kept") << c.name;
    EXPECT_EQ(load_conversation(app, "a")->messages[0]["attachments"][0]["dataUrl"],
              data_url_of_size(9000))
        << c.name;
  }
}

TEST(HistorySettings, MovingTakesTheStoresFilesAndLeavesEverythingElse) {
  TestApp app;
  const fs::path old_folder = app.root() / "old";
  // Neither "deep" nor "new" exists yet, so the move has to create the parents as well.
  const fs::path new_folder = app.root() / "deep" / "new";
  store_history_dir(app, old_folder.string());
  save_two(app);
  const std::string conversation_a = read_file(old_folder / "a.json");
  const std::string index = read_file(old_folder / "index.json");
  const std::vector<std::string> assets = entry_names(old_folder / "assets");
  ASSERT_EQ(assets.size(), 1u);
  // Names that come close to a conversation file without being one. tool-config.json even has an
  // "id", but it is a number and not a string matching the file name, so the extension or the mere
  // presence of an id is not enough to take a file along.
  const std::vector<std::string> foreign = {"package.json", "UP.JSON",   ".json",
                                            "leftover.tmp", "notes.txt", "tool-config.json"};
  for (const std::string& name : foreign) {
    write_file(old_folder / name, name == "tool-config.json" ? R"({"id":1})" : "{}");
  }
  write_file(old_folder / "sub" / "inner.json", "{}");
  // A directory whose name ends in .json, which must not be taken for a conversation file.
  write_file(old_folder / "folder.json" / "x", "{}");

  ASSERT_TRUE(set_history_settings(app, {false, " " + new_folder.string() + " "}));

  EXPECT_EQ(entry_names(new_folder),
            (std::vector<std::string>{"a.json", "assets", "b.json", "index.json"}));
  EXPECT_EQ(read_file(new_folder / "a.json"), conversation_a);
  EXPECT_EQ(read_file(new_folder / "index.json"), index);
  EXPECT_EQ(entry_names(new_folder / "assets"), assets);
  // The store's own files and its emptied assets folder are gone, while the foreign entries stay,
  // including the two directories.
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
  // The store's image has left and the foreign picture remains, so the old assets folder may not
  // be deleted as a whole. The new one holds just the one image.
  EXPECT_EQ(entry_names(old_folder / "assets"), std::vector<std::string>{"photo.png"});
  EXPECT_EQ(entry_names(app.root() / "new" / "assets").size(), 1u);
}

TEST(HistorySettings, OnlySpacesMovesBackToTheDefaultFolder) {
  TestApp app;
  const fs::path old_folder = app.root() / "old";
  store_history_dir(app, old_folder.string());
  save_two(app);
  ASSERT_TRUE(set_history_settings(app, {true, "   "}));
  // White space trims to the empty string, which is how the settings name the default folder. The
  // files therefore move there, and no path is stored.
  EXPECT_EQ(load_settings(app)->history_dir, "");
  EXPECT_EQ(entry_names(default_history(app)),
            (std::vector<std::string>{"a.json", "assets", "b.json", "index.json"}));
  EXPECT_EQ(entry_names(old_folder), std::vector<std::string>{});
}

// What the move must leave exactly as it was when it fails: both folders and the setting.
struct Untouched {
  // Whole file contents are kept, not just names, so a file rewritten in place shows up as a
  // change too.
  std::map<std::string, std::string> old_files;
  std::map<std::string, std::string> new_files;
  std::string settings;
};

// Both folders must exist before this is called, since snapshot() throws on a missing one. That is
// why tests with an empty target create it first.
Untouched untouched(const TestApp& app, const fs::path& old_folder, const fs::path& new_folder) {
  return {snapshot(old_folder), snapshot(new_folder), read_file(settings_file(app))};
}

void expect_untouched(const TestApp& app, const fs::path& old_folder, const fs::path& new_folder,
                      const Untouched& before, const std::string& label) {
  EXPECT_EQ(snapshot(old_folder), before.old_files) << label;
  EXPECT_EQ(snapshot(new_folder), before.new_files) << label;
  EXPECT_EQ(read_file(settings_file(app)), before.settings) << label;
}

TEST(HistorySettings, ANameTakenInTheNewFolderStopsTheMoveBeforeAnythingMoves) {
  // The asset's file name follows from the conversation id and the data URL, so the test can
  // occupy the exact name the move will need.
  const std::string image_asset_of_a = asset_name("a", data_url_of_size(9000));
  struct Case {
    std::string name;
    std::string taken; // relative to the new folder
    std::string content;
  };
  // A taken name stops the move whatever the file holds: b.json is a well-formed conversation with
  // the same id and still may not be overwritten. An index.json is refused here because its
  // content is not a list of conversations.
  const std::vector<Case> cases = {
      {"a conversation file", "b.json",
       R"({"id":"b","title":"stale","updated_at":"0","messages":[]})"},
      {"a file of the user's", "a.json", "my own a.json"},
      {"an index of the user's", "index.json", R"({"my":"index"})"},
      {"an asset file", "assets/" + image_asset_of_a, "data:x"},
  };
  for (const Case& c : cases) {
    TestApp app;
    const fs::path old_folder = default_history(app);
    const fs::path new_folder = app.root() / "new";
    save_two(app);
    write_file(new_folder / c.taken, c.content);
    const Untouched before = untouched(app, old_folder, new_folder);

    const Status changed = set_history_settings(app, {true, new_folder.string()});

    ASSERT_FALSE(changed) << c.name;
    // The message names the full path of the file in the way. Only index.json gets the extra
    // words, because an index of the store's own would be merged and its mere existence is no
    // obstacle.
    EXPECT_EQ(changed.error(),
              "the history folder was not changed: " + (new_folder / c.taken).string() +
                  " already exists" +
                  (c.taken == "index.json" ? " and is no index of conversations" : ""))
        << c.name;
    expect_untouched(app, old_folder, new_folder, before, c.name);
    EXPECT_EQ(load_conversation(app, "a")->messages[0]["attachments"][0]["dataUrl"],
              data_url_of_size(9000))
        << c.name;
  }
}

TEST(HistorySettings, AnIndexOfTheStoresOwnInTheNewFolderTakesTheOldOnesEntries) {
  TestApp app;
  const fs::path new_folder = app.root() / "new";
  save_two(app);
  // Pointing the setting at the new folder for one save gives that folder a genuine index with one
  // entry. Setting it back to "" then makes the default folder the one being moved.
  store_history_dir(app, new_folder.string());
  ASSERT_TRUE(save_conversation(app, make_conversation("there", "3")));
  store_history_dir(app, "");

  ASSERT_TRUE(set_history_settings(app, {true, new_folder.string()}));

  EXPECT_EQ(entry_names(new_folder),
            (std::vector<std::string>{"a.json", "assets", "b.json", "index.json", "there.json"}));
  EXPECT_EQ(entry_names(default_history(app)), std::vector<std::string>{});
  Result<std::vector<ConversationMeta>> index =
      json::read_text<std::vector<ConversationMeta>>(read_file(new_folder / "index.json"));
  ASSERT_TRUE(index);
  std::vector<std::string> ids;
  for (const ConversationMeta& entry : *index) {
    ids.push_back(entry.id);
  }
  // The entries already in the new folder come first and the old folder's follow in their own
  // order. The result is not sorted by time: the updated_at values run 3, 1, 2.
  EXPECT_EQ(ids, (std::vector<std::string>{"there", "a", "b"}));
}

TEST(HistorySettings, AFolderThatCannotBeWrittenIsRefusedAndEverythingStays) {
  TestApp app;
  const fs::path old_folder = default_history(app);
  const fs::path new_folder = app.root() / "locked";
  save_two(app);
  fs::create_directories(new_folder);
  // Taken before the folder is locked, so the comparison afterwards covers whatever the refused
  // change did.
  const Untouched before = untouched(app, old_folder, new_folder);
  const testing::UnwritableFolder locked(new_folder);
  // Some environments cannot produce an unwritable folder; there the refusal could not be
  // provoked, so the test is skipped.
  if (!locked.made()) {
    GTEST_SKIP() << "no folder can be made unwritable here";
  }

  const Status changed = set_history_settings(app, {false, new_folder.string()});

  ASSERT_FALSE(changed);
  // Only the start of the message is compared, because the system's own reason follows the colon.
  EXPECT_EQ(changed.error().rfind("the history folder was not changed: " + new_folder.string() +
                                      " cannot be written: ",
                                  0),
            0u)
      << changed.error();
  expect_untouched(app, old_folder, new_folder, before, "locked");
  // After the refusal the store must still work, and new saves must keep landing in the old
  // folder.
  EXPECT_TRUE(save_conversation(app, make_conversation("later", "9")));
  EXPECT_TRUE(fs::exists(old_folder / "later.json"));
}

TEST(HistorySettings, AStepThatFailsPutsBackWhatHadMoved) {
  TestApp app;
  const fs::path old_folder = default_history(app);
  const fs::path new_folder = app.root() / "new";
  save_two(app);
  fs::create_directories(new_folder);
  const Untouched before = untouched(app, old_folder, new_folder);
  // The conversation files can go, the images cannot leave their folder.
  const testing::UnwritableFolder locked(old_folder / "assets");
  if (!locked.made()) {
    GTEST_SKIP() << "no folder can be made unwritable here";
  }
  const Status changed = set_history_settings(app, {true, new_folder.string()});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().rfind("the history folder was not changed: moving " +
                                      (old_folder / "assets").string() + "/a-",
                                  0),
            0u)
      << changed.error();
  // The message would say so if undoing had failed, so its absence, together with the unchanged
  // snapshots, shows that the files already moved came back.
  EXPECT_EQ(changed.error().find("could not be put back"), std::string::npos) << changed.error();
  expect_untouched(app, old_folder, new_folder, before, "assets locked");
}

TEST(HistorySettings, ASettingsSaveThatFailsAfterTheMovePutsTheFilesBack) {
  TestApp app;
  const fs::path old_folder = default_history(app);
  const fs::path new_folder = app.root() / "new";
  save_two(app);
  fs::create_directories(new_folder);
  // The settings file cannot be replaced: a folder that holds a file stands under its name.
  // It reads as the defaults, which name the default history folder.
  ASSERT_FALSE(fs::exists(settings_file(app)));
  write_file(settings_file(app) / "x", "x");
  const Untouched before = untouched(app, old_folder, new_folder);

  const Status changed = set_history_settings(app, {true, new_folder.string()});

  ASSERT_FALSE(changed);
  // The system's error for the settings file comes through as it is, without the "the history
  // folder was not changed" prefix that refusals of the move itself carry.
  EXPECT_EQ(changed.error(), "Is a directory (os error 21)");
  expect_untouched(app, old_folder, new_folder, before, "settings save failed");
}

TEST(HistorySettings, ARelativeFolderIsRefusedBeforeAnythingIsMade) {
  TestApp app;
  save_two(app);
  const std::string settings_before = read_file(settings_file(app));
  // Started from a folder of the test's own, to see that nothing is made relative to it.
  const fs::path started_in = fs::current_path();
  // The working directory belongs to the whole process, so it is restored below. The checks in the
  // loop are non-fatal, which lets a failing one still reach that line.
  fs::current_path(app.root());
  // "~/hist" is refused like the others because the tilde is not expanded, and " hist " shows that
  // trimming does not turn a relative path into an acceptable one.
  for (const std::string dir : {"rel/hist", "./hist", "~/hist", " hist "}) {
    EXPECT_EQ(failure_of(set_history_settings(app, {true, dir})),
              "the history folder must be given by its full path, starting with \"/\"")
        << dir;
    EXPECT_FALSE(fs::exists(fs::path(text::trim(dir)))) << dir;
  }
  fs::current_path(started_in);
  EXPECT_EQ(read_file(settings_file(app)), settings_before);
  EXPECT_EQ(entry_names(default_history(app)),
            (std::vector<std::string>{"a.json", "assets", "b.json", "index.json"}));
}

TEST(HistorySettings, SavesOverlappingAMoveAllLandInTheFolderTheSettingsName) {
  constexpr int kTrials = 12;
  constexpr int kSavers = 4;
  for (int trial = 0; trial < kTrials; ++trial) {
    TestApp app;
    save_two(app);
    const fs::path new_folder = app.root() / "new";
    // Holds the savers in a spin until the move is about to start, which makes an overlap more
    // likely than starting the threads one by one would.
    std::atomic<bool> go{false};
    std::vector<std::thread> savers;
    for (int i = 0; i < kSavers; ++i) {
      savers.emplace_back([&, i] {
        while (!go) {
          std::this_thread::yield();
        }
        for (int round = 0; round < 5; ++round) {
          // Each saver rewrites a single conversation of its own five times, so some rounds may
          // fall before the move and others during or after it.
          EXPECT_TRUE(save_conversation(
              app, make_conversation("c" + std::to_string(i), std::to_string(round))));
        }
      });
    }
    go = true;
    ASSERT_TRUE(set_history_settings(app, {true, new_folder.string()}));
    for (std::thread& saver : savers) {
      saver.join();
    }
    for (int i = 0; i < kSavers; ++i) {
      const std::string id = "c" + std::to_string(i);
      // Both halves matter: the conversation must load from the folder the settings now name, and
      // no copy may be left in the old one by a save that had picked its folder before the move.
      EXPECT_EQ(failure_of(load_conversation(app, id)), "<ok>") << "trial " << trial << " " << id;
      EXPECT_FALSE(fs::exists(default_history(app) / (id + ".json")))
          << "trial " << trial << " " << id;
    }
  }
}

// The two orders in which a save overlapping a move did harm, each held still at its worst
// moment instead of hoped for: the move held while it writes the new setting (its files
// already moved) with a save starting then, and a save held while it writes its file with
// the move starting then. The other one runs until it is done or waits for the folder.
TEST(HistorySettings, ASaveAndAMoveOfTheFolderNeverOverlap) {
  for (const bool move_first : {true, false}) {
    SCOPED_TRACE(move_first ? "a save while the move writes the setting"
                            : "a move while the save writes its file");
    TestApp app;
    save_two(app);
    const fs::path new_folder = app.root() / "new";
    std::optional<Status> moved;
    std::optional<Result<bool>> saved;
    const auto move = [&] { moved = set_history_settings(app, {true, new_folder.string()}); };
    const auto save = [&] { saved = save_conversation(app, make_conversation("late", "9")); };
    // Start of the file name whose flush marks the moment to hold. The trailing dot matches names
    // that extend the target's, such as "late.json." plus a suffix, and not "late.json" itself.
    const std::string held_file = move_first ? "settings.json." : "late.json.";
    std::atomic<bool> second_started{false};
    std::atomic<bool> second_done{false};
    std::thread second;
    {
      testing::SyncRecorder recorder([&](const fs::path& flushed) {
        // The exchange lets just the first matching flush start the second thread. A later match
        // returns at once, so the thread object is not assigned again while it is running.
        if (!flushed.filename().string().starts_with(held_file) || second_started.exchange(true)) {
          return;
        }
        second = std::thread([&] {
          move_first ? save() : move();
          second_done = true;
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        // Two ways out: the second operation has finished, or it is waiting for the folder.
        // Waiting for completion alone would deadlock when the locking works, because the second
        // needs what the held operation still owns.
        while (!second_done && history_location_waiters() == 0) {
          ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the other one never got on";
          std::this_thread::yield();
        }
      });
      move_first ? move() : save();
    }
    // Must come before the join: if no flush matched, there is no thread, and joining an empty
    // std::thread throws.
    ASSERT_TRUE(second_started);
    second.join();
    ASSERT_TRUE(moved.has_value() && saved.has_value());
    EXPECT_EQ(failure_of(*moved), "<ok>");
    EXPECT_EQ(failure_of(*saved), "<ok>");
    EXPECT_TRUE(saved->ok() && saved->value());
    EXPECT_EQ(failure_of(load_conversation(app, "late")), "<ok>");
    // Both orders end the same way. A save that waited for the move writes into the new folder,
    // and a save that came first has its file moved along with the others.
    EXPECT_EQ(entry_names(new_folder),
              (std::vector<std::string>{"a.json", "assets", "b.json", "index.json", "late.json"}));
    EXPECT_EQ(entry_names(default_history(app)), std::vector<std::string>{});
  }
}

TEST(HistorySettings, WithoutOldAssetsNoAssetsFolderIsMade) {
  TestApp app;
  ASSERT_TRUE(save_conversation(app, make_conversation("a", "1")));
  ASSERT_TRUE(set_history_settings(app, {true, (app.root() / "new").string()}));
  // With no image saved there is nothing to put under assets, so the new folder must not gain an
  // empty one.
  EXPECT_EQ(entry_names(app.root() / "new"), (std::vector<std::string>{"a.json", "index.json"}));
  EXPECT_EQ(entry_names(default_history(app)), std::vector<std::string>{});
}

TEST(HistorySettings, ANewFolderInsideTheOldOneReceivesTheFiles) {
  TestApp app;
  save_two(app);
  const fs::path inner = default_history(app) / "inner";
  ASSERT_TRUE(set_history_settings(app, {true, inner.string()}));
  // The target is itself an entry of the folder being emptied. It has to stay there, and the move
  // must not try to carry it into itself.
  EXPECT_EQ(entry_names(default_history(app)), std::vector<std::string>{"inner"});
  EXPECT_EQ(entry_names(inner),
            (std::vector<std::string>{"a.json", "assets", "b.json", "index.json"}));
}

TEST(HistorySettings, MovingAcrossFileSystemsCopiesAndRemovesTheSource) {
  const fs::path shm = "/dev/shm";
  struct stat tmp_info {
  }, shm_info{};
  // Different device numbers mean different file systems. A plain rename cannot cross them, so
  // without a second one the copying path would not be exercised.
  if (::stat(shm.c_str(), &shm_info) != 0 || ::access(shm.c_str(), W_OK) != 0 ||
      ::stat(fs::temp_directory_path().c_str(), &tmp_info) != 0 ||
      tmp_info.st_dev == shm_info.st_dev) {
    GTEST_SKIP() << "no second file system to move to";
  }
  TestApp app;
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path other = shm / ("quenbrix-test-" + std::to_string(::getpid()));
  save_two(app);
  const auto before = snapshot(default_history(app));
  ASSERT_TRUE(set_history_settings(app, {true, other.string()}));
  EXPECT_EQ(snapshot(other), before);
  EXPECT_EQ(entry_names(default_history(app)), std::vector<std::string>{});
  std::error_code ignored;
  // This folder lies outside the test's temporary root, so the test removes it itself. The error
  // code overload keeps a failed removal from throwing.
  fs::remove_all(other, ignored);
}

TEST(HistorySettings, AStoredFolderThatCannotBeMadeStopsEveryChange) {
  TestApp app;
  write_file(app.root() / "file", "x");
  // "file" is a regular file, so no folder can be created beneath it; the system answers with
  // error 20, "Not a directory".
  const std::string unreachable = (app.root() / "file" / "history").string();
  store_history_dir(app, unreachable);
  const std::string settings_before = read_file(settings_file(app));

  const Status changed = set_history_settings(app, {false, (app.root() / "new").string()});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(settings_file(app)), settings_before);
  // The stored folder is checked before the new one is made, so the failure leaves no empty "new"
  // behind.
  EXPECT_FALSE(fs::exists(app.root() / "new"));
  EXPECT_EQ(reveal_history_dir(app).error(), "Not a directory (os error 20)");

  // A new folder that cannot be made stops the change the same way.
  store_history_dir(app, "");
  EXPECT_EQ(set_history_settings(app, {false, unreachable}).error(),
            "Not a directory (os error 20)");
  // The request also asked to switch saving off. The switch is still on, so a failed folder change
  // does not store the other half of the request.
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
  // The folder is opened on both calls, the second time after it had been deleted and made again.
  EXPECT_EQ(app.opener_.opened(), (std::vector<std::string>{folder.string(), folder.string()}));
  app.opener_.failure = "no file manager";
  EXPECT_EQ(reveal_history_dir(app).error(), "no file manager");
}

TEST(HistorySettings, AMoveOntoTheSameFolderUnderAnotherNameKeepsEveryFile) {
  TestApp app;
  save_two(app);
  const fs::path folder = default_history(app);
  fs::create_directory_symlink(folder, app.root() / "same");
  const auto before = snapshot(folder);
  // Calls the planner directly, since set_history_settings recognises a link to the same folder
  // and moves nothing. Seen through the link, a.json already stands at its destination, so the
  // plan is refused before a file could be moved onto itself.
  Result<HistoryMove> move = HistoryMove::plan(folder, app.root() / "same");
  ASSERT_FALSE(move);
  EXPECT_EQ(move.error(), "the history folder was not changed: " +
                              (app.root() / "same" / "a.json").string() + " already exists");
  EXPECT_EQ(snapshot(folder), before);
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
  // Neither path exists, so the disk cannot tell them apart or equate them; two failed lookups
  // must not count as the same folder.
  EXPECT_FALSE(same_folder(a / "missing", a / "missing" / "other"));
  EXPECT_FALSE(same_folder("rel", "/rel"));
}

} // namespace
} // namespace quenbrix
