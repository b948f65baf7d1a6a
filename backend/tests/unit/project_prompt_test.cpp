/*
 * Pins the text built from a stored project: its instructions under a sentence that names the
 * project, then its files under a reference header. The projects are saved first and then asked
 * for by id, so storage is part of the path under test. The result is nullopt both when a project
 * has nothing to say and when it cannot be loaded, so a caller cannot tell the two apart.
 */
#include <gtest/gtest.h>

#include "projects/project_prompt.h"
#include "projects/projects.h"
#include "support/test_app.h"

namespace quenbrix {
namespace {

using testing::TestApp;
using testing::write_file;

// An empty optional in block means that no block is expected at all.
struct BlockCase {
  std::string what;
  Project project;
  std::optional<std::string> block;
};

// Blank includes Unicode white space such as U+3000, but not the zero-width space U+200B, which
// counts as content. Instructions are trimmed at both ends, while the project name and kept file
// contents go in unchanged, quotes and outer spaces included. Every kept file ends with an added
// newline, and one without a name still gets its heading line.
TEST(ProjectPromptBlock, BlockTextsForInstructionsAndFiles) {
  const std::string files_header =
      "The following project files are provided as reference material. Use them when relevant:\n";
  const std::vector<BlockCase> cases = {
      {"blank instructions, no files", {"p", "Name", " \n\t\u3000 ", {}, "", ""}, std::nullopt},
      {"nothing at all", {"p", "Name", "", {}, "", ""}, std::nullopt},
      {"only blank files",
       {"p", "Name", "", {{"a.txt", "  \n\r\n "}, {"b.txt", ""}}, "", ""},
       std::nullopt},
      {"instructions only, trimmed",
       {"p", "My \"Big\" Project ", "\n\n  Be terse.\nUse SI units.  \n\n", {}, "", ""},
       "You are working within the user's project \"My \"Big\" Project \". Follow these project "
       "instructions:\nBe terse.\nUse SI units."},
      {"files only, name not mentioned",
       {"p", "Secret name", " ", {{"notes.md", "\n  keep me  \n\n"}}, "", ""},
       files_header + "\n--- notes.md ---\n\n  keep me  \n\n\n"},
      {"instructions and two kept files, blank one left out",
       {"p",
        "Novel",
        "Write in British English.",
        {{"ch1.txt", "It was a dark night."}, {"blank.txt", " \n "}, {"", "no name"}},
        "2024",
        "2025"},
       "You are working within the user's project \"Novel\". Follow these project "
       "instructions:\nWrite in British English.\n\n" +
           files_header + "\n--- ch1.txt ---\nIt was a dark night.\n\n---  ---\nno name\n"},
      {"zero-width space is content",
       {"p", "Z", "\u200B", {}, "", ""},
       "You are working within the user's project \"Z\". Follow these project "
       "instructions:\n\u200B"},
  };
  // The cases share the id "p", so each gets an app of its own.
  for (const BlockCase& c : cases) {
    TestApp app;
    ASSERT_TRUE(save_project(app, c.project).ok()) << c.what;
    EXPECT_EQ(project_prompt_block(app, "p"), c.block) << c.what;
  }
}

// The ids fail in different ways: "never-saved" has no file, "%%%" and "" leave no usable file
// name, and broken.json lacks a name.
TEST(ProjectPromptBlock, ProjectsThatCannotBeLoadedGiveNoBlock) {
  TestApp app;
  ASSERT_TRUE(save_project(app, {"p", "N", "Do it.", {}, "", ""}).ok());
  EXPECT_EQ(project_prompt_block(app, "never-saved"), std::nullopt);
  EXPECT_EQ(project_prompt_block(app, "%%%"), std::nullopt);
  EXPECT_EQ(project_prompt_block(app, ""), std::nullopt);
  write_file(app.data_dir() / "projects" / "broken.json", "{\"id\": \"broken\"}");
  EXPECT_EQ(project_prompt_block(app, "broken"), std::nullopt);
  // The valid project still gives a block, so the failures above come from the ids and not from
  // the app.
  EXPECT_TRUE(project_prompt_block(app, "p").has_value());
  app.forget_data_dir();
  EXPECT_EQ(project_prompt_block(app, "p"), std::nullopt);
}

// The second save empties the instructions; a remembered block would still say "First."
TEST(ProjectPromptBlock, ReadsTheProjectAfreshAtEveryCall) {
  TestApp app;
  ASSERT_TRUE(save_project(app, {"p", "N", "First.", {}, "", ""}).ok());
  ASSERT_TRUE(project_prompt_block(app, "p").has_value());
  ASSERT_TRUE(save_project(app, {"p", "N", "", {}, "", ""}).ok());
  EXPECT_EQ(project_prompt_block(app, "p"), std::nullopt);
}

} // namespace
} // namespace quenbrix
