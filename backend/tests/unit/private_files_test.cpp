// The stores hold the user's conversations, facts and settings: other local users may
// neither list nor read them.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "chat/compaction.h"
#include "conversations/conversation_assets.h"
#include "conversations/conversation_commands.h"
#include "conversations/history_settings.h"
#include "memories/memories.h"
#include "projects/projects.h"
#include "settings/app_settings.h"
#include "support/conversation_fixture.h"
#include "support/settings_fixture.h"
#include "support/test_app.h"
#include "usage/ledger.h"

namespace quenbrix {
namespace {

namespace fs = std::filesystem;
using testing::data_url_of_size;
using testing::default_history;
using testing::make_conversation;
using testing::store_history_dir;
using testing::TestApp;
using testing::write_file;

// The usual umask of a desktop session, which would leave new files readable by all.
class UsualUmask {
public:
  // With 022 a file asked for as 0666 comes out as 0644 and a folder asked for as 0777 as 0755.
  // The mask belongs to the whole process, so the destructor puts the old one back for later
  // tests.
  UsualUmask() : previous_(::umask(022)) {}
  ~UsualUmask() { ::umask(previous_); }

private:
  mode_t previous_;
};

// Gives the permission bits as four octal digits; the mask 07777 drops the file type, so 0100600
// becomes "0600". lstat does not follow links, so a symbolic link would show its own mode.
std::string mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return "<missing>";
  }
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return octal;
}

// The folder is read from the app once, here, and the source keeps that copy.
DataDirSource folder_of(const TestApp& app) {
  return [folder = app.data_dir()] { return std::optional<fs::path>(folder); };
}

// The stores do their own writing here, so the modes come from their code and not from the test's
// helpers. A path that was not made shows as "<missing>" and fails too, so the lists also check
// that each store wrote its file.
TEST(PrivateFiles, StoreFoldersAreMadeForTheUserAloneAndStoreFilesReadableByThemOnly) {
  const UsualUmask umask;
  TestApp app;
  // The image has to end up as a file of its own under assets; the file list below looks for it
  // there.
  const std::string image = data_url_of_size(9000);
  ASSERT_TRUE(save_settings(app, AppSettings{}));
  ASSERT_TRUE(save_conversation(app, make_conversation("c", "1", image)));
  ASSERT_TRUE(save_project(app, Project{"p", "P", "", {}, "", ""}));
  ASSERT_TRUE(add_memories(app, {"likes tea"}, [] { return std::chrono::system_clock::now(); }));
  chat::save_compaction(app, "c", {"recap", 1});
  PriceCache prices(folder_of(app));
  PriceTable later = builtin_price_table();
  // A date far ahead makes save() accept the table, since one older than the table in force is
  // refused.
  later.collected = "2099-01-01";
  ASSERT_TRUE(prices.save(later));
  LedgerCache ledger(folder_of(app), prices, [] { return std::chrono::system_clock::now(); });
  ledger.record_ai_usage("glm-5.2", 10, 10);

  const fs::path data = app.data_dir();
  const fs::path history = default_history(app);
  for (const fs::path& folder : {data.parent_path(), data, history, history / "assets",
                                 data / "projects", data / "compactions"}) {
    EXPECT_EQ(mode_of(folder), "0700") << folder;
  }
  for (const fs::path& file :
       {data / "settings.json", history / "c.json", history / "index.json",
        history / "assets" / asset_name("c", image), data / "projects" / "p.json",
        data / "memories.json", data / "compactions" / "c.json", data / "pricing.json",
        data / "usage.json"}) {
    EXPECT_EQ(mode_of(file), "0600") << file;
  }
}

// An existing folder keeps the mode its owner chose, but a rewritten file does not inherit the old
// one: settings.json goes from 0644 to 0600.
TEST(PrivateFiles, ExistingFoldersKeepTheirModeAndReplacedFilesBecomePrivate) {
  const UsualUmask umask;
  TestApp app;
  const fs::path data = app.data_dir();
  write_file(data / "settings.json", "{}");
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "settings.json").c_str(), 0644);
  const fs::path old_history = app.root() / "shared";
  fs::create_directories(old_history);
  ::chmod(old_history.c_str(), 0750);

  store_history_dir(app, old_history.string());
  ASSERT_TRUE(save_conversation(app, make_conversation("c", "1")));
  const fs::path new_history = app.root() / "new" / "history";
  // The conversation was saved under the old folder only, so finding c.json in the new one shows
  // that the change of settings carried it over. Both missing levels, "new" and "history", must be
  // created private.
  ASSERT_TRUE(set_history_settings(app, {true, new_history.string()}));

  EXPECT_EQ(mode_of(data), "0755");
  EXPECT_EQ(mode_of(old_history), "0750");
  EXPECT_EQ(mode_of(data / "settings.json"), "0600");
  EXPECT_EQ(mode_of(new_history.parent_path()), "0700");
  EXPECT_EQ(mode_of(new_history), "0700");
  EXPECT_EQ(mode_of(new_history / "c.json"), "0600");
}

// The byte \xff is not valid UTF-8, so the old file cannot be read and is kept as
// memories.json.unreadable. Renaming alone would leave it at 0644, so its mode has to be tightened
// as well.
TEST(PrivateFiles, AFileSetAsideBeforeItIsReplacedIsPrivateToo) {
  const UsualUmask umask;
  TestApp app;
  write_file(app.data_dir() / "memories.json", "\xff facts");
  ::chmod((app.data_dir() / "memories.json").c_str(), 0644);
  ASSERT_TRUE(add_memories(app, {"x"}, [] { return std::chrono::system_clock::now(); }));
  EXPECT_EQ(mode_of(app.data_dir() / "memories.json.unreadable"), "0600");
}

} // namespace
} // namespace quenbrix
