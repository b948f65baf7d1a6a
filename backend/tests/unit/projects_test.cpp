/*
 * Calls the project commands by name with JSON arguments and checks the answers, the error texts
 * and the files left behind. Arguments are read first, then the id is reduced to a file name,
 * which leads to one JSON file per project in the projects folder. Different ids can reduce to the
 * same name, so the id inside a file decides whose project it is. Failures at an early step must
 * leave the disk untouched, which several tests check by looking for the folder.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "projects/projects.h"
#include "support/command_harness.h"
#include "support/test_app.h"

namespace quenbrix {
namespace {

using testing::Answer;
using testing::CommandHarness;
using testing::read_file;
using testing::write_file;

// The same id is written out in the JSON texts of the first test, which must change along with it.
const std::string kGoldenId = "3f2b9c1e-7a4d-4e21-9b0a-5c6d7e8f9a01";

json::Json parse(const std::string& text) {
  return json::Json::parse(text);
}

// Takes raw JSON rather than a Project, so tests can send missing fields, wrong types and arrays.
json::Json project_arg(const std::string& project_json) {
  return json::Json{{"project", parse(project_json)}};
}

// GoogleTest builds a new fixture object for each test, so no test sees the harness of another.
class ProjectsCommands : public ::testing::Test {
protected:
  // Only builds the path; asking for it does not create the folder, which the checks for its
  // absence rely on.
  std::filesystem::path folder() { return harness.app->data_dir() / "projects"; }
  CommandHarness harness;
};

// The file and the answer follow the record's own field order, whatever order the argument had.
// The second file has no content key and is stored with empty content.
TEST_F(ProjectsCommands, SavedProjectFileMatchesTheGoldenFileAndReadsBackInFieldOrder) {
  // Keys in another order and one the record does not know, which is not kept.
  const Answer saved = harness.call("save_project", project_arg(R"({
    "updated_at": "2024-05-02T11:30:15.250Z",
    "files": [{"content": "# Plan\n\n1. Intro\\n\n", "name": "plan.md"},
              {"name": "empty.txt"}],
    "colour": "teal",
    "name": "Thèse \"Ω\" draft",
    "instructions": "Answer in French.\n\tCite sources.",
    "created_at": "2024-05-01T10:00:00.000Z",
    "id": "3f2b9c1e-7a4d-4e21-9b0a-5c6d7e8f9a01"})"));
  ASSERT_TRUE(saved.resolved) << saved.failure();
  EXPECT_EQ(saved.compact(), "null");

  const std::string golden =
      read_file(std::string(QUENBRIX_TEST_DATA_DIR) + "/projects/project.json");
  // The whole file is compared, so indentation and escaping count as well as the values.
  EXPECT_EQ(read_file(folder() / (kGoldenId + ".json")), golden);

  const Answer got = harness.call("get_project", {{"id", kGoldenId}});
  ASSERT_TRUE(got.resolved) << got.failure();
  EXPECT_EQ(got.compact(),
            R"({"id":"3f2b9c1e-7a4d-4e21-9b0a-5c6d7e8f9a01","name":"Thèse \"Ω\" draft",)"
            R"("instructions":"Answer in French.\n\tCite sources.",)"
            R"("files":[{"name":"plan.md","content":"# Plan\n\n1. Intro\\n\n"},)"
            R"({"name":"empty.txt","content":""}],)"
            R"("created_at":"2024-05-01T10:00:00.000Z","updated_at":"2024-05-02T11:30:15.250Z"})");
}

// Missing optional fields are written out as empty values rather than left out. The name keeps its
// outer spaces, and the file ends at the brace without a newline.
TEST_F(ProjectsCommands, ProjectWithOnlyIdAndNameIsStoredWithAllSixKeys) {
  ASSERT_TRUE(
      harness.call("save_project", project_arg(R"({"id": "p1", "name": "  Bare  "})")).resolved);
  EXPECT_EQ(read_file(folder() / "p1.json"), "{\n"
                                             "  \"id\": \"p1\",\n"
                                             "  \"name\": \"  Bare  \",\n"
                                             "  \"instructions\": \"\",\n"
                                             "  \"files\": [],\n"
                                             "  \"created_at\": \"\",\n"
                                             "  \"updated_at\": \"\"\n"
                                             "}");
}

// Values are matched by position: four fill id, name, instructions and files, and the two missing
// dates become empty. The inner ["f", "x"] is read the same way, as name and content.
TEST_F(ProjectsCommands, ProjectArgumentMayBeAnArrayOfItsValuesInFieldOrder) {
  const Answer saved =
      harness.call("save_project", project_arg(R"(["p2", "Listed", "Be brief", [["f", "x"]]])"));
  ASSERT_TRUE(saved.resolved) << saved.failure();
  EXPECT_EQ(harness.call("get_project", {{"id", "p2"}}).compact(),
            R"({"id":"p2","name":"Listed","instructions":"Be brief",)"
            R"("files":[{"name":"f","content":"x"}],"created_at":"","updated_at":""})");
}

// A missing optional field gets its default, but an explicit null is refused: instructions may be
// absent, not null. In array form ["p"] stops before the required name, so the error speaks of the
// length instead of a missing field.
TEST_F(ProjectsCommands, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string command;
    json::Json args;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"save_project", json::Json::object(),
       "invalid args `project` for command `save_project`: command save_project missing "
       "required key project"},
      {"save_project", project_arg(R"({"id": "p"})"),
       "invalid args `project` for command `save_project`: missing field `name`"},
      {"save_project", project_arg(R"({"id": "p", "name": "n", "files": [{"content": "c"}]})"),
       "invalid args `project` for command `save_project`: missing field `name`"},
      {"save_project", project_arg(R"({"id": "p", "name": "n", "instructions": null})"),
       "invalid args `project` for command `save_project`: invalid type: null, expected a "
       "string"},
      {"save_project", project_arg(R"({"id": "p", "name": "n", "files": {}})"),
       "invalid args `project` for command `save_project`: invalid type: map, expected a "
       "sequence"},
      {"save_project", project_arg(R"(["p"])"),
       "invalid args `project` for command `save_project`: invalid length 1, expected struct "
       "Project with 6 elements"},
      {"save_project", project_arg(R"("p")"),
       "invalid args `project` for command `save_project`: invalid type: string \"p\", expected "
       "struct Project"},
      {"get_project", json::Json::object(),
       "invalid args `id` for command `get_project`: command get_project missing required key id"},
      {"get_project",
       {{"id", 5}},
       "invalid args `id` for command `get_project`: invalid type: integer `5`, expected a string"},
      {"delete_project",
       {{"id", nullptr}},
       "invalid args `id` for command `delete_project`: invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(harness.call(c.command, c.args).failure(), c.failure) << c.args.dump();
  }
  // Not even the data folder may appear, so reading the arguments has to come before any work on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(harness.app->data_dir()));
}

// Only ASCII letters, digits, "-" and "_" of an id reach the file name. Nothing of "%/. é" or
// "../" is left, and an id reduced to nothing is refused by all three commands.
TEST_F(ProjectsCommands, IdWithNothingSafeIsRefusedWithoutCreatingTheFolder) {
  EXPECT_EQ(harness.call("save_project", project_arg(R"({"id": "%/. é", "name": "n"})")).failure(),
            "invalid id");
  EXPECT_EQ(harness.call("get_project", {{"id", ""}}).failure(), "invalid id");
  EXPECT_EQ(harness.call("delete_project", {{"id", "../"}}).failure(), "invalid id");
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

// "a.b" and "ab" both reduce to ab.json, so the command has to compare the id stored in the file
// with the one it was given.
TEST_F(ProjectsCommands, AnIdSharingAFileNameNeverReplacesOrRemovesAnotherProject) {
  ASSERT_TRUE(
      harness.call("save_project", project_arg(R"({"id": "a.b", "name": "first"})")).resolved);
  EXPECT_EQ(
      harness.call("save_project", project_arg(R"({"id": "ab", "name": "second"})")).failure(),
      "another project is stored under the file name ab.json");
  // Nor is the other project read in its place (a chat of project "ab" would take a.b's
  // instructions).
  EXPECT_EQ(harness.call("get_project", {{"id", "ab"}}).failure(),
            "No such file or directory (os error 2)");
  // No project "ab" exists, so deleting it succeeds like deleting any missing project, and the
  // file of "a.b" must survive.
  ASSERT_TRUE(harness.call("delete_project", {{"id", "ab"}}).resolved);
  const Answer kept = harness.call("get_project", {{"id", "a.b"}});
  ASSERT_TRUE(kept.resolved) << kept.failure();
  EXPECT_EQ(kept.value["name"], "first");
  // The same id saves over itself, and deletes its own file.
  ASSERT_TRUE(
      harness.call("save_project", project_arg(R"({"id": "a.b", "name": "again"})")).resolved);
  ASSERT_TRUE(harness.call("delete_project", {{"id", "a.b"}}).resolved);
  EXPECT_FALSE(std::filesystem::exists(folder() / "ab.json"));
}

// Listing creates the missing folder, unlike a refused id, which leaves it absent.
TEST_F(ProjectsCommands, ListWithoutFolderCreatesItAndIsEmpty) {
  const Answer listed = harness.call("list_projects");
  ASSERT_TRUE(listed.resolved) << listed.failure();
  EXPECT_EQ(listed.compact(), "[]");
  EXPECT_TRUE(std::filesystem::is_directory(folder()));
}

// The newest comes first and dates compare as text. "2024-02" is the beginning of
// "2024-02-01T00:00:00.000Z" and so ranks below the two ties, while a project without a date has
// an empty one and comes last.
TEST_F(ProjectsCommands, ListSortsByUpdatedAtAndLeavesOutWhatIsNotAReadableProject) {
  // The name is the id with "N" in front, so "new" becomes "Nnew" in the summary checked below.
  const auto project = [](const std::string& id, const std::string& updated) {
    return R"({"id": ")" + id + R"(", "name": "N)" + id + R"(", "updated_at": ")" + updated +
           R"("})";
  };
  write_file(folder() / "old.json", project("old", "2024-01-01T00:00:00.000Z"));
  write_file(folder() / "new.json", project("new", "2024-03-01T00:00:00.000Z"));
  write_file(folder() / "tie1.json", project("tie1", "2024-02-01T00:00:00.000Z"));
  write_file(folder() / "tie2.json", project("tie2", "2024-02-01T00:00:00.000Z"));
  write_file(folder() / "prefix.json", project("prefix", "2024-02"));
  write_file(folder() / "undated.json", R"({"id": "undated", "name": "Nundated"})");
  // None of these is listed: copies under other names (a backup, a sync tool's conflict
  // copy) are not projects of their own, and the rest are not readable projects.
  write_file(folder() / "renamed.json", project("inner-id", "2023-01-01T00:00:00.000Z"));
  // The id inside is "new", which leads to new.json and not to this file; listing the copy would
  // show the same project twice.
  write_file(folder() / "new (conflicted copy).json", project("new", "2024-03-01T00:00:00.000Z"));
  write_file(folder() / "old.json.json", project("old", "2024-01-01T00:00:00.000Z"));
  write_file(folder() / "broken.json", "{\"id\": ");
  write_file(folder() / "nameless.json", R"({"id": "nameless"})");
  write_file(folder() / "badfile.json", R"({"id": "b", "name": "b", "files": [{"content": ""}]})");
  write_file(folder() / "twice.json", R"({"id": "t", "name": "a", "name": "b"})");
  write_file(folder() / "latin1.json", "{\"id\": \"l\", \"name\": \"caf\xE9\"}");
  // The entries dated 2030 would head the list if they were taken in, so a wrongly accepted one
  // shows at once.
  write_file(folder() / "CAPS.JSON", project("caps", "2030"));
  write_file(folder() / "left.tmp", project("left", "2030"));
  write_file(folder() / ".json", project("dot", "2030"));
  write_file(folder() / "sub" / "nested.json", project("nested", "2030"));
  // A folder can carry a project's file name too; it must be passed over without making the whole
  // listing fail.
  std::filesystem::create_directories(folder() / "folder.json");

  // Ties keep the folder's listing order.
  std::vector<std::string> ties;
  // The order of a directory_iterator is unspecified, so the expected order of the ties is taken
  // from the folder itself. The folder must not change between this loop and the call.
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    const std::string name = entry.path().stem().string();
    if (name == "tie1" || name == "tie2") {
      ties.push_back(name);
    }
  }
  ASSERT_EQ(ties.size(), 2u);

  const Answer listed = harness.call("list_projects");
  ASSERT_TRUE(listed.resolved) << listed.failure();
  std::vector<std::string> order;
  for (const auto& summary : listed.value) {
    order.push_back(summary["id"].get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"new", ties[0], ties[1], "prefix", "old", "undated"}));
  // Position 1 is right after the opening bracket, so this is the first entry. The match includes
  // the closing brace, which shows that a summary holds these three fields and no instructions or
  // files.
  EXPECT_EQ(listed.compact().find(
                R"({"id":"new","name":"Nnew","updated_at":"2024-03-01T00:00:00.000Z"})"),
            1u);

  // The inner id of a file named otherwise addresses a file of its own name, not there.
  EXPECT_EQ(harness.call("get_project", {{"id", "inner-id"}}).failure(),
            "No such file or directory (os error 2)");
  // What the listing silently leaves out gives its reason when asked for by id. The column is the
  // end of the second "name" key, where the repetition is noticed, before its value is read.
  EXPECT_EQ(harness.call("get_project", {{"id", "twice"}}).failure(),
            "duplicate field `name` at line 1 column 31");
  EXPECT_EQ(harness.call("get_project", {{"id", "broken"}}).failure(),
            "EOF while parsing a value at line 1 column 7");
  EXPECT_EQ(harness.call("get_project", {{"id", "latin1"}}).failure(),
            "stream did not contain valid UTF-8");
  EXPECT_EQ(harness.call("get_project", {{"id", "badfile"}}).failure(),
            "missing field `name` at line 1 column 50");
}

// A second delete of the same id resolves with null just like the first, so a caller need not
// check whether the project still exists.
TEST_F(ProjectsCommands, DeleteRemovesTheFileAndAMissingFileIsNoError) {
  ASSERT_TRUE(harness.call("save_project", project_arg(R"({"id": "gone", "name": "n"})")).resolved);
  const Answer deleted = harness.call("delete_project", {{"id", "gone"}});
  ASSERT_TRUE(deleted.resolved) << deleted.failure();
  EXPECT_EQ(deleted.compact(), "null");
  EXPECT_FALSE(std::filesystem::exists(folder() / "gone.json"));
  EXPECT_EQ(harness.call("delete_project", {{"id", "gone"}}).compact(), "null");
  EXPECT_EQ(harness.call("get_project", {{"id", "gone"}}).failure(),
            "No such file or directory (os error 2)");
}

// Writing a file below stuck.json makes it a folder that is not empty, which cannot be removed as
// a single entry. The number 39 is Linux's code for this error.
TEST_F(ProjectsCommands, DeleteOfAFolderInPlaceOfTheFileReportsTheFileError) {
  write_file(folder() / "stuck.json" / "inside", "x");
  EXPECT_EQ(harness.call("delete_project", {{"id", "stuck"}}).failure(),
            "Directory not empty (os error 39)");
}

// The arguments are valid here, so the failure comes from the missing data folder. Deletion fails
// as well, although a missing file alone would be no error.
TEST_F(ProjectsCommands, WithoutADataFolderEveryCommandFailsWithTheShellsText) {
  harness.app->forget_data_dir();
  EXPECT_EQ(harness.call("list_projects").failure(), "unknown path");
  EXPECT_EQ(harness.call("get_project", {{"id", "p"}}).failure(), "unknown path");
  EXPECT_EQ(harness.call("save_project", project_arg(R"({"id": "p", "name": "n"})")).failure(),
            "unknown path");
  EXPECT_EQ(harness.call("delete_project", {{"id", "p"}}).failure(), "unknown path");
}

// Dropped characters are not replaced, so names can coincide: "a b" and "a/../b" both give
// ab.json. Letters outside ASCII are dropped too, which turns "é1" into "1".
TEST(ProjectFileName, IsTheSanitizedIdWithJsonAppended) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3f2b9c1e-7a4d-4e21-9b0a-5c6d7e8f9a01", "3f2b9c1e-7a4d-4e21-9b0a-5c6d7e8f9a01.json"},
      {"lx8k2q0abc_-Z", "lx8k2q0abc_-Z.json"},
      {"a b", "ab.json"},
      {"é1", "1.json"},
      {"..\\x", "x.json"},
      {"a/../b", "ab.json"},
  };
  for (const auto& [id, name] : cases) {
    Result<std::string> file = project_file_name(id);
    ASSERT_TRUE(file.ok()) << id;
    EXPECT_EQ(*file, name);
  }
  EXPECT_EQ(project_file_name("./%").error(), "invalid id");
}

} // namespace
} // namespace quenbrix
