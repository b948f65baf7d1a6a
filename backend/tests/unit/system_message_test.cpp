/*
 * Pins the wording of the system message's parts and the way they are put together. Settings or
 * memories go into a builder, which returns its block or std::nullopt when trimming leaves
 * nothing; join_system_blocks then strings together the blocks that are present. Texts are
 * compared whole, so one changed space or newline in the production wording fails here.
 */
#include <gtest/gtest.h>

#include "chat/system_message.h"
#include "support/test_app.h"

namespace quenbrix::chat {
namespace {

const std::string about_intro = "Here is context the user shared about themselves. Use it to "
                                "personalize your responses when relevant:\n";
const std::string instructions_intro =
    "The user has provided the following instructions for how you should respond. Follow them "
    "unless they conflict with safety:\n";

TEST(PersonalContextBlock, PartsAreTrimmedAndJoined) {
  AppSettings settings;
  EXPECT_EQ(personal_context_block(settings), std::nullopt);
  // Whitespace alone counts as unset, so no intro is sent without text beneath it.
  settings.about_you = " \t ";
  settings.custom_instructions = "\n";
  EXPECT_EQ(personal_context_block(settings), std::nullopt);
  settings.custom_instructions = "  Be brief.  ";
  EXPECT_EQ(personal_context_block(settings), instructions_intro + "Be brief.");
  settings.about_you = " I teach physics. ";
  EXPECT_EQ(personal_context_block(settings),
            about_intro + "I teach physics.\n\n" + instructions_intro + "Be brief.");
  settings.custom_instructions.clear();
  EXPECT_EQ(personal_context_block(settings), about_intro + "I teach physics.");
}

TEST(MemoriesBlock, BlankTextsGiveNoBlock) {
  const auto items = [](std::vector<std::string> texts) {
    std::vector<MemoryItem> memories;
    for (std::string& text : texts) {
      memories.push_back(MemoryItem{"id", std::move(text), "0"});
    }
    return memories;
  };
  EXPECT_EQ(memories_block(items({" ", "", "\n\t"})), std::nullopt);
  // The blank middle text gives no bullet, and the last bullet keeps its newline.
  EXPECT_EQ(memories_block(items({" Likes tea ", "", "Lives in Lyon"})),
            "Here are things you remember about the user from past conversations. Use them when "
            "relevant, but don't bring them up unprompted:\n- Likes tea\n- Lives in Lyon\n");
}

TEST(WorkspaceFolder, OnlyAnExistingFolderCounts) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "file.txt", "x");
  AppSettings settings;
  EXPECT_EQ(workspace_folder(settings), std::nullopt);
  // The padding shows that the path is trimmed before the folder is looked up, and that the
  // trimmed form is returned.
  settings.workspace_dir = "  " + dir.path().string() + "  ";
  EXPECT_EQ(workspace_folder(settings), dir.path().string());
  settings.workspace_dir = (dir.path() / "file.txt").string();
  EXPECT_EQ(workspace_folder(settings), std::nullopt);
  settings.workspace_dir = (dir.path() / "gone").string();
  EXPECT_EQ(workspace_folder(settings), std::nullopt);
  EXPECT_EQ(workspace_note.size(), 380U);
  EXPECT_FALSE(workspace_note.ends_with("\n"));
}

TEST(JoinSystemBlocks, BlocksAreSeparatedByABlankLine) {
  EXPECT_EQ(join_system_blocks({}), std::nullopt);
  SystemBlocks blocks;
  blocks.project = "P";
  EXPECT_EQ(join_system_blocks(blocks), "P");
  blocks.personal = "A";
  blocks.memories = "Here are...\n- m\n";
  blocks.workspace = std::string(workspace_note);
  // The order is personal, memories, project, workspace, although project was set first. The
  // memories block ends in its own newline, so with the two-newline separator three stand before
  // "P".
  EXPECT_EQ(join_system_blocks(blocks),
            "A\n\nHere are...\n- m\n\n\nP\n\n" + std::string(workspace_note));
}

} // namespace
} // namespace quenbrix::chat
