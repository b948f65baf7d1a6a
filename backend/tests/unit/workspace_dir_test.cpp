/*
 * Exercises the get, set and reveal commands for the workspace folder through a command harness,
 * comparing each answer with the settings file on disk and with what the opener was handed. Set
 * trims and stores a path, get returns the stored text, and reveal passes the stored folder to the
 * opener. Several tests write the settings file directly, to reach states that the set command
 * would not store itself.
 */
#include <gtest/gtest.h>

#include "settings/app_settings.h"
#include "support/command_harness.h"
#include "support/settings_fixture.h"

namespace quenbrix {
namespace {

using testing::Answer;
using testing::CommandHarness;
using testing::read_file;
using testing::settings_file;
using testing::write_file;

// GoogleTest builds a new fixture object for each test, so settings, opener records and a
// forgotten data folder in one test do not carry over to the next.
class WorkspaceCommands : public ::testing::Test {
protected:
  // Reads through load_settings instead of the get command, so a test can check what was stored
  // independently. The result is dereferenced unchecked, so call it only where the settings parse.
  std::string stored_dir() { return load_settings(*harness.app)->workspace_dir; }
  CommandHarness harness;
};

TEST_F(WorkspaceCommands, WithoutSettingsFileTheFolderIsEmpty) {
  const Answer got = harness.call("get_workspace_dir");
  ASSERT_TRUE(got.resolved) << got.failure();
  // The compact answer is JSON text, so an empty string shows as two quote characters.
  EXPECT_EQ(got.compact(), "\"\"");
  // Reading must not create the settings file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(settings_file(*harness.app)));
}

TEST_F(WorkspaceCommands, SetStoresTheTrimmedPathWithoutCheckingItAndKeepsOtherSettings) {
  write_file(settings_file(*harness.app), R"({"about_you": "Chemist", "auto_memory": false})");
  // The no-break space U+00A0 is trimmed along with the plain space and newline, so trimming is
  // not limited to ASCII whitespace.
  const Answer set = harness.call("set_workspace_dir", {{"dir", "\u00A0 /no/such/folder \n"}});
  ASSERT_TRUE(set.resolved) << set.failure();
  EXPECT_EQ(set.compact(), "null");
  EXPECT_EQ(harness.call("get_workspace_dir").compact(), "\"/no/such/folder\"");
  Result<AppSettings> settings = load_settings(*harness.app);
  EXPECT_EQ(settings->about_you, "Chemist");
  EXPECT_FALSE(settings->auto_memory);
}

TEST_F(WorkspaceCommands, ARelativeFolderIsRefusedAndTheSettingKept) {
  // A valid value goes in first, so the last check can tell a refusal from an overwrite.
  ASSERT_TRUE(harness.call("set_workspace_dir", {{"dir", "/kept"}}).resolved);
  // A leading "~" is not expanded; it counts as relative like the other two.
  for (const std::string dir : {"rel/work", "./work", "~/work"}) {
    EXPECT_EQ(harness.call("set_workspace_dir", {{"dir", dir}}).failure(),
              "the workspace folder must be given by its full path, starting with \"/\"")
        << dir;
  }
  EXPECT_EQ(harness.call("get_workspace_dir").value, "/kept");
}

TEST_F(WorkspaceCommands, GetAnswersTheStoredTextUntrimmed) {
  // Writing the file directly bypasses the trimming in set, which shows that get does not trim on
  // its own.
  write_file(settings_file(*harness.app), R"({"workspace_dir": " /w "})");
  EXPECT_EQ(harness.call("get_workspace_dir").compact(), "\" /w \"");
}

TEST_F(WorkspaceCommands, BlankTextClearsTheSettingAndRevealThenSaysNoneIsSet) {
  ASSERT_TRUE(harness.call("set_workspace_dir", {{"dir", harness.app->root().string()}}).resolved);
  // U+3000 is the ideographic space, so this text is blank only under Unicode whitespace rules.
  ASSERT_TRUE(harness.call("set_workspace_dir", {{"dir", " \t\u3000"}}).resolved);
  EXPECT_EQ(stored_dir(), "");
  EXPECT_EQ(harness.call("reveal_workspace_dir").failure(), "No workspace folder set.");
  // Blank text can also come from an edited file, so reveal has to treat whitespace as unset
  // instead of relying on set having cleaned it.
  write_file(settings_file(*harness.app), R"({"workspace_dir": " \n "})");
  EXPECT_EQ(harness.call("reveal_workspace_dir").failure(), "No workspace folder set.");
  EXPECT_TRUE(harness.app->opener_.opened().empty());
}

TEST_F(WorkspaceCommands, RevealOpensAnExistingFolder) {
  const std::string folder = (harness.app->root() / "work space").string();
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(harness.call("set_workspace_dir", {{"dir", folder}}).resolved);
  const Answer shown = harness.call("reveal_workspace_dir");
  ASSERT_TRUE(shown.resolved) << shown.failure();
  EXPECT_EQ(shown.compact(), "null");
  EXPECT_EQ(harness.app->opener_.opened(), std::vector<std::string>{folder});
}

TEST_F(WorkspaceCommands, RevealNeverHandsAFileOrAMissingPathToTheOpener) {
  const std::filesystem::path file = harness.app->root() / "run-me.sh";
  write_file(file, "#!/bin/sh\n");
  ASSERT_TRUE(harness.call("set_workspace_dir", {{"dir", file.string()}}).resolved);
  // Set accepted this path because it does not check the disk, so reveal must check for a folder
  // itself before calling the opener.
  EXPECT_EQ(harness.call("reveal_workspace_dir").failure(), "Not a directory (os error 20)");

  ASSERT_TRUE(harness.call("set_workspace_dir", {{"dir", (harness.app->root() / "gone").string()}})
                  .resolved);
  EXPECT_EQ(harness.call("reveal_workspace_dir").failure(),
            "No such file or directory (os error 2)");
  EXPECT_TRUE(harness.app->opener_.opened().empty());
}

TEST_F(WorkspaceCommands, RevealPassesTheOpenersFailureThrough) {
  ASSERT_TRUE(harness.call("set_workspace_dir", {{"dir", harness.app->root().string()}}).resolved);
  harness.app->opener_.failure = "Failed to open path: no handler";
  EXPECT_EQ(harness.call("reveal_workspace_dir").failure(), "Failed to open path: no handler");
}

TEST_F(WorkspaceCommands, MalformedSettingsFailAllThreeAndNothingIsWritten) {
  const std::filesystem::path settings = settings_file(*harness.app);
  write_file(settings, R"({"workspace_dir": 3})");
  // Column 19 is where the 3 stands: the brace, the quoted key, the colon and the space take up
  // columns 1 to 18.
  const std::string failure = "invalid type: integer `3`, expected a string at line 1 column 19";
  EXPECT_EQ(harness.call("get_workspace_dir").failure(), failure);
  // Set loads the settings first in order to keep the other keys, so a file it cannot parse stops
  // it before it writes.
  EXPECT_EQ(harness.call("set_workspace_dir", {{"dir", "/x"}}).failure(), failure);
  EXPECT_EQ(harness.call("reveal_workspace_dir").failure(), failure);
  EXPECT_EQ(read_file(settings), R"({"workspace_dir": 3})");
}

TEST_F(WorkspaceCommands, BadArgumentIsRefusedBeforeTheSettingsAreRead) {
  EXPECT_EQ(harness.call("set_workspace_dir").failure(),
            "invalid args `dir` for command `set_workspace_dir`: command set_workspace_dir "
            "missing required key dir");
  EXPECT_EQ(harness.call("set_workspace_dir", {{"dir", nullptr}}).failure(),
            "invalid args `dir` for command `set_workspace_dir`: invalid type: null, expected a "
            "string");
  // The missing data folder shows that a bad argument neither reads nor creates anything there.
  EXPECT_FALSE(std::filesystem::exists(harness.app->data_dir()));
}

TEST_F(WorkspaceCommands, WithoutADataFolderEveryCommandFailsWithTheShellsText) {
  harness.app->forget_data_dir();
  EXPECT_EQ(harness.call("get_workspace_dir").failure(), "unknown path");
  // The argument has to be valid here, because a bad one is refused earlier with a different text.
  EXPECT_EQ(harness.call("set_workspace_dir", {{"dir", "/x"}}).failure(), "unknown path");
  EXPECT_EQ(harness.call("reveal_workspace_dir").failure(), "unknown path");
}

} // namespace
} // namespace quenbrix
