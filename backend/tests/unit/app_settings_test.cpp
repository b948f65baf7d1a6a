/*
 * Runs load_settings, save_settings and update_settings against a fresh TestApp and checks both
 * the returned Result and the text left on disk. A test usually plants a file with write_file,
 * makes one call, then compares what read_file gives back. Together the cases tell apart a missing
 * file, a malformed one and one that is not valid UTF-8, since each is treated differently on load
 * and on the next save. The last test shares one TestApp between threads to show that changes do
 * not overwrite each other.
 */
#include <gtest/gtest.h>

#include <thread>

#include "settings/app_settings.h"
#include "storage/data_dir.h"
#include "support/settings_fixture.h"

namespace quenbrix {
namespace {

using testing::kDefaultSettingsFile;
using testing::read_file;
using testing::settings_file;
using testing::TestApp;
using testing::write_file;

TEST(SettingsFile, MissingFileGivesDefaultsAndCreatesTheDataFolder) {
  TestApp app;
  Result<AppSettings> settings = load_settings(app);
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_TRUE(settings->save_history);
  EXPECT_TRUE(settings->auto_memory);
  EXPECT_EQ(settings->search_provider, "");
  EXPECT_TRUE(std::filesystem::is_directory(app.data_dir()));
  // Loading creates the folder but writes no file: the defaults exist only in the returned value
  // until something is saved.
  EXPECT_FALSE(std::filesystem::exists(settings_file(app)));
}

TEST(SettingsFile, SavedDefaultsAreAllSixteenMembersInOrder) {
  TestApp app;
  ASSERT_TRUE(save_settings(app, AppSettings{}).ok());
  // The whole text is compared, so a change in member order or spacing fails here as surely as a
  // changed default.
  EXPECT_EQ(read_file(settings_file(app)), kDefaultSettingsFile);
  EXPECT_EQ(testing::temporary_files(app.data_dir()), std::vector<std::string>{});
}

struct LoadCase {
  std::string name;
  std::string file;
  std::string failure; // empty: loads
};

TEST(SettingsFile, LoadFailureTexts) {
  // The column is that of the last character read, counted from 1: in {"about_you": null} the
  // final l of null is character 18. An array gets as far as its first element, which must be a
  // string, while a top-level string is refused as a whole.
  const std::vector<LoadCase> cases = {
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"whitespace only", " \n  ", "EOF while parsing a value at line 2 column 2"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"number in a switch", "{\n  \"auto_memory\": 1\n}",
       "invalid type: integer `1`, expected a boolean at line 2 column 18"},
      {"null in a text", "{\"about_you\": null}",
       "invalid type: null, expected a string at line 1 column 18"},
      {"text in a switch", "{\"save_history\": \"no\"}",
       "invalid type: string \"no\", expected a boolean at line 1 column 21"},
      {"top-level array of a wrong value", "[1]",
       "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"top-level string", "\"{}\"",
       "invalid type: string \"{}\", expected struct AppSettings at line 1 column 4"},
      {"duplicate member", "{\"url\": \"a\",\n \"url\": \"b\"}",
       "duplicate field `url` at line 2 column 6"},
      {"trailing characters", "{}{}", "trailing characters at line 1 column 3"},
      {"not JSON", "settings", "expected value at line 1 column 1"},
      {"skipped member may repeat", "{\"x\": 1, \"x\": [2]}", ""},
      {"invalid UTF-8 gives defaults", "{\"url\": \"\xC3\x28\"}", ""},
      {"only save_history false", "{\"save_history\": false}", ""},
  };
  for (const LoadCase& c : cases) {
    TestApp app;
    write_file(settings_file(app), c.file);
    Result<AppSettings> settings = load_settings(app);
    if (c.failure.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on settings that loaded.
      EXPECT_TRUE(settings.ok()) << c.name << ": " << settings.error();
    } else {
      ASSERT_FALSE(settings.ok()) << c.name;
      EXPECT_EQ(settings.error(), c.failure) << c.name;
    }
  }
}

TEST(SettingsFile, OneMemberFalseLeavesTheRestAtDefaults) {
  TestApp app;
  write_file(settings_file(app), "{\"save_history\": false}");
  Result<AppSettings> settings = load_settings(app);
  ASSERT_TRUE(settings.ok());
  EXPECT_FALSE(settings->save_history);
  // A member the file leaves out keeps its own default, here true, and does not fall to false.
  EXPECT_TRUE(settings->auto_memory);
}

TEST(SettingsFile, MalformedFileIsNeverReplaced) {
  TestApp app;
  write_file(settings_file(app), "{oops");
  // The callback itself would succeed, so the failure can only come from reading the file, and
  // nothing may be written after it.
  Status changed = update_settings(app, [](AppSettings& s) -> Status {
    s.url = "x";
    return {};
  });
  EXPECT_FALSE(changed.ok());
  EXPECT_EQ(read_file(settings_file(app)), "{oops");
}

TEST(SettingsFile, InvalidUtf8FileIsKeptAsideBeforeTheNextSaveReplacesIt) {
  TestApp app;
  // One stray byte in an otherwise whole file: it reads as the defaults, and what it held
  // must outlive the next save.
  const std::string held = "{\"history_dir\": \"/h\", \"about_you\": \"caf\xE9\"}";
  // Byte E9 opens a three-byte UTF-8 sequence, but the closing quote follows it, so the text is
  // invalid although its JSON structure is complete.
  write_file(settings_file(app), held);
  // Even a callback that changes nothing leads to a save, which is what replaces the file.
  ASSERT_TRUE(update_settings(app, [](AppSettings&) -> Status { return {}; }).ok());
  EXPECT_EQ(read_file(settings_file(app)), kDefaultSettingsFile);
  const std::filesystem::path aside = app.data_dir() / "settings.json.unreadable";
  EXPECT_EQ(read_file(aside), held);
  // A second unreadable file does not replace the first copy.
  write_file(settings_file(app), "\xFF");
  ASSERT_TRUE(update_settings(app, [](AppSettings&) -> Status { return {}; }).ok());
  EXPECT_EQ(read_file(aside), held);
  EXPECT_EQ(read_file(app.data_dir() / "settings.json.unreadable-2"), "\xFF");
  // A valid file is replaced without a copy.
  ASSERT_TRUE(update_settings(app, [](AppSettings&) -> Status { return {}; }).ok());
  // The update before this one left a valid file, so no third copy is due; "<missing>" is what
  // read_file gives for an absent file.
  EXPECT_EQ(read_file(app.data_dir() / "settings.json.unreadable-3"), "<missing>");
}

TEST(SettingsFile, ExtraMemberLoadsAndIsDroppedOnSave) {
  TestApp app;
  write_file(settings_file(app), "{\"later_version\": {\"a\": [1, 2]}, \"url\": \"http://x\"}");
  ASSERT_TRUE(update_settings(app, [](AppSettings&) -> Status { return {}; }).ok());
  const std::string saved = read_file(settings_file(app));
  EXPECT_EQ(saved.find("later_version"), std::string::npos);
  // The known member after the skipped one must still be loaded, or the save would write its
  // default instead.
  EXPECT_NE(saved.find("\"url\": \"http://x\""), std::string::npos);
}

TEST(SettingsFile, SpecialCharactersSurviveASaveAndALoad) {
  TestApp app;
  AppSettings settings;
  settings.about_you = "quote \" backslash \\ line\nbreak tab\t é ü 日本 \x01";
  ASSERT_TRUE(save_settings(app, settings).ok());
  EXPECT_NE(read_file(settings_file(app)).find("é ü 日本 \\u0001"), std::string::npos);
  Result<AppSettings> loaded = load_settings(app);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->about_you, settings.about_you);
}

TEST(SettingsFile, UnknownDataFolderFailsWithUnknownPath) {
  TestApp app;
  app.forget_data_dir();
  EXPECT_EQ(load_settings(app).error(), "unknown path");
  EXPECT_EQ(save_settings(app, AppSettings{}).error(), "unknown path");
}

TEST(SettingsFile, DataFolderThatCannotBeCreatedFailsWithTheSystemText) {
  TestApp app;
  // A regular file now stands where the parent folder belongs, so the data folder cannot be
  // created beneath it.
  write_file(app.data_dir().parent_path(), "a file where the folder should be");
  Result<AppSettings> settings = load_settings(app);
  ASSERT_FALSE(settings.ok());
  // Only this fragment is compared because the rest of the message is the system's own wording.
  EXPECT_NE(settings.error().find("os error"), std::string::npos) << settings.error();
}

TEST(SettingsFile, RemovedDataFolderIsCreatedAgain) {
  TestApp app;
  ASSERT_TRUE(save_settings(app, AppSettings{}).ok());
  // The second save has to create the folder itself and may not rely on the first one having done
  // so.
  std::filesystem::remove_all(app.data_dir());
  ASSERT_TRUE(save_settings(app, AppSettings{}).ok());
  EXPECT_EQ(read_file(settings_file(app)), kDefaultSettingsFile);
}

TEST(SettingsFile, OverlappingChangesFromManyThreadsAreAllKept) {
  TestApp app;
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The app is shared by reference, but t is copied because the loop changes it while the
    // threads run.
    threads.emplace_back([&app, t] {
      for (int round = 0; round < kRounds; ++round) {
        Status changed = update_settings(app, [&](AppSettings& s) -> Status {
          // Each thread appends its own mark; a lost update loses a mark.
          s.custom_instructions += static_cast<char>('a' + t);
          return {};
        });
        // A failed ASSERT returns from this lambda only, ending one thread's rounds; the counts
        // below then come up short too.
        ASSERT_TRUE(changed.ok()) << changed.error();
        // This load runs while other threads save, so it fails if a half-written file can ever be
        // seen.
        ASSERT_TRUE(load_settings(app).ok());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  Result<AppSettings> settings = load_settings(app);
  ASSERT_TRUE(settings.ok());
  // 8 threads with 25 rounds each must leave 200 marks. Two updates that both started from the
  // same text would leave fewer.
  EXPECT_EQ(settings->custom_instructions.size(), static_cast<std::size_t>(kThreads * kRounds));
  for (int t = 0; t < kThreads; ++t) {
    // The total alone could hide a wrong mix, so each letter from a to h must occur exactly 25
    // times.
    EXPECT_EQ(std::count(settings->custom_instructions.begin(),
                         settings->custom_instructions.end(), static_cast<char>('a' + t)),
              kRounds);
  }
}

} // namespace
} // namespace quenbrix
