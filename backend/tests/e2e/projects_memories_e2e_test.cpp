// Projects and memories in the real program: each command's result, the files in the data
// folder, and what a restart finds.
#include <gtest/gtest.h>

#include <chrono>

#include "app_test.h"

namespace quenbrix::e2e {
namespace {

// The whole error text of reading a project whose file is gone; the match is exact, so its wording
// and error number count too.
const char* const kNotFound = "No such file or directory (os error 2)";

using ProjectsTest = AppTest;
using MemoriesTest = AppTest;

// Derives the list entry expected for a saved project, so the expectations follow the same
// constants that were saved. `id` and `name` must be present; a missing `updated_at` becomes an
// empty string, as for `bare`.
Json summary_of(const Json& project) {
  return {{"id", project["id"]},
          {"name", project["name"]},
          {"updated_at", project.value("updated_at", "")}};
}

TEST_F(ProjectsTest, SavedProjectsAreListedNewestFirstSurviveARestartAndGoWhenDeleted) {
  start();
  EXPECT_EQ(call("list_projects"), Json::array());
  EXPECT_TRUE(fs::is_directory(profile_.data_dir() / "projects"));

  // Has all the stored keys, so it can be compared whole with what comes back. The accents,
  // quotes, backslash, line break and empty file check that text survives the trip to disk
  // unchanged.
  const Json trip{{"id", "6f1c2a9e-3b7d-4e8a-9c0f-1a2b3c4d5e6f"},
                  {"name", "Trip to Lyon ✈"},
                  {"instructions", "Answer in French."},
                  {"files", Json::array({{{"name", "notes.md"},
                                          {"content", "Day 1: Fourvière\n\"Day 2\": \\traboules"}},
                                         {{"name", "empty.txt"}, {"content", ""}}})},
                  {"created_at", "2026-12-01T10:00:00.000Z"},
                  {"updated_at", "2026-12-01T10:00:00.000Z"}};
  const Json bare{{"id", "mh3k2x9qa7"}, {"name", "Bare"}};
  const Json later{{"id", "0a0b0c0d-1111-4222-8333-444455556666"},
                   {"name", "Later"},
                   {"created_at", "2026-12-05T08:00:00.000Z"},
                   {"updated_at", "2026-12-05T08:00:00.000Z"}};
  // The extra key goes into a copy, so `trip` stays the expected answer without it.
  Json trip_with_extra = trip;
  trip_with_extra["colour"] = "blue";
  // Saved as trip, bare, later but expected back as later, trip, bare, which is neither the order
  // of saving nor its reverse. The empty date of `bare` puts it last.
  EXPECT_EQ(call("save_project", {{"project", trip_with_extra}}), nullptr);
  EXPECT_EQ(call("save_project", {{"project", bare}}), nullptr);
  EXPECT_EQ(call("save_project", {{"project", later}}), nullptr);

  // Every key is stored, the missing ones empty, in a pretty file named by the id.
  EXPECT_EQ(read_file_text(profile_.data_dir() / "projects" / "mh3k2x9qa7.json"),
            "{\n  \"id\": \"mh3k2x9qa7\",\n  \"name\": \"Bare\",\n  \"instructions\": \"\",\n"
            "  \"files\": [],\n  \"created_at\": \"\",\n  \"updated_at\": \"\"\n}");
  // Takes the raw reply text rather than the parsed value, so the order of the keys and the
  // compact spacing are checked as well.
  const InvokeOutcome got = session_->invoke("get_project", {{"id", "mh3k2x9qa7"}});
  EXPECT_EQ(got.text, R"({"id":"mh3k2x9qa7","name":"Bare","instructions":"","files":[],)"
                      R"("created_at":"","updated_at":""})");
  EXPECT_EQ(call("get_project", {{"id", trip["id"]}}), trip) << "unknown keys are not kept";

  const Json listed = Json::array({summary_of(later), summary_of(trip), summary_of(bare)});
  EXPECT_EQ(call("list_projects"), listed);
  restart();
  EXPECT_EQ(call("list_projects"), listed);
  EXPECT_EQ(call("get_project", {{"id", trip["id"]}}), trip);

  EXPECT_EQ(call("delete_project", {{"id", trip["id"]}}), nullptr);
  EXPECT_EQ(call("list_projects"), Json::array({summary_of(later), summary_of(bare)}));
  EXPECT_FALSE(
      fs::exists(profile_.data_dir() / "projects" / (trip["id"].get<std::string>() + ".json")));
  EXPECT_EQ(failure_of("get_project", {{"id", trip["id"]}}), kNotFound);
  EXPECT_EQ(call("delete_project", {{"id", trip["id"]}}), nullptr) << "already gone is no error";
}

TEST_F(ProjectsTest, ProjectIdsCannotNameFilesOutsideTheProjectsFolder) {
  start();
  // Writes settings.json first, so there is a real file that `../settings` plus `.json` would
  // reach from the projects folder.
  call("set_memory_settings",
       {{"settings", {{"about_you", "Me"}, {"custom_instructions", ""}, {"auto_memory", true}}}});
  const std::string settings = read_file_text(profile_.data_dir() / "settings.json");
  // With an empty text here, the later comparisons would prove nothing.
  ASSERT_FALSE(settings.empty());

  // The save succeeds, but the file lands inside the folder as settings.json, while the project
  // keeps its id `../settings` unchanged in the list.
  EXPECT_EQ(call("save_project", {{"project", {{"id", "../settings"}, {"name", "Sneaky"}}}}),
            nullptr);
  EXPECT_EQ(read_file_text(profile_.data_dir() / "settings.json"), settings);
  EXPECT_TRUE(fs::exists(profile_.data_dir() / "projects" / "settings.json"));
  EXPECT_EQ(call("list_projects"),
            Json::array({{{"id", "../settings"}, {"name", "Sneaky"}, {"updated_at", ""}}}));

  // Unlike `../settings`, these ids hold nothing but dots and slashes, so no file name can be made
  // from them and the command fails.
  EXPECT_EQ(failure_of("save_project", {{"project", {{"id", "../.."}, {"name", "Nothing"}}}}),
            "invalid id");
  EXPECT_EQ(failure_of("delete_project", {{"id", "/"}}), "invalid id");
  EXPECT_EQ(read_file_text(profile_.data_dir() / "settings.json"), settings);
}

// The time part of a memory's id, which is also its `created_at`.
std::string time_part(const Json& item) {
  const std::string id = item["id"];
  // For `mem-1700000000000-0-0` the search from 4 finds the dash at 17, so 13 characters are
  // taken.
  return id.substr(4, id.find('-', 4) - 4);
}

TEST_F(MemoriesTest, AddedFactsGetIdsDuplicatesAreRefusedAndTheListSurvivesARestart) {
  start();
  EXPECT_EQ(call("list_memories"), Json::array());
  EXPECT_FALSE(fs::exists(profile_.data_dir() / "memories.json")) << "listing writes nothing";

  // The two clock readings enclose the call, so the time in the ids must lie between them; both
  // ends are inclusive because a call can finish within one millisecond.
  const auto before = std::chrono::system_clock::now();
  Json list = call(
      "add_memories",
      {{"texts", {"  Prefers concise answers\t", "prefers CONCISE answers", "", "Lives in Lyon"}}});
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(list.size(), 2u) << list;
  const std::string time = time_part(list[0]);
  const auto millis = [](std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  };
  EXPECT_GE(std::stoll(time), millis(before));
  EXPECT_LE(std::stoll(time), millis(after));
  // After the time come the place in the list and the index in `texts`. "Lives in Lyon" is second
  // in the list but was fourth in the call, after a duplicate and an empty text, hence `-1-3`.
  EXPECT_EQ(list, Json::array({{{"id", "mem-" + time + "-0-0"},
                                {"text", "Prefers concise answers"},
                                {"created_at", time}},
                               {{"id", "mem-" + time + "-1-3"},
                                {"text", "Lives in Lyon"},
                                {"created_at", time}}}));

  // Letter case is ignored by lower-casing, not by folding: ß and SS stay different.
  list = call("add_memories", {{"texts", {"LIVES IN LYON", "Writes Straße", "WRITES STRASSE"}}});
  // "LIVES IN LYON" repeats a fact stored by the earlier call, so only two are added. The list
  // place counts on from the two already there, giving `-2-1` and `-3-2`.
  ASSERT_EQ(list.size(), 4u) << list;
  const std::string second = time_part(list[2]);
  EXPECT_EQ(list[2]["id"], "mem-" + second + "-2-1");
  EXPECT_EQ(list[2]["text"], "Writes Straße");
  EXPECT_EQ(list[3]["id"], "mem-" + second + "-3-2");
  EXPECT_EQ(list[3]["text"], "WRITES STRASSE");

  const std::string stored = read_file_text(profile_.data_dir() / "memories.json");
  // Searching backwards from position 0 can match only at the start, so this checks the indented
  // layout of the file's beginning.
  EXPECT_EQ(stored.rfind("[\n  {\n    \"id\": \"mem-", 0), 0u) << stored;
  EXPECT_EQ(Json::parse(stored), list);

  restart();
  EXPECT_EQ(call("list_memories"), list);
  // The id is copied before the erase, which moves the next entry to index 0. The remaining
  // entries are expected to keep their ids, though their places have changed.
  const Json removed = list[0]["id"];
  list.erase(0);
  EXPECT_EQ(call("delete_memory", {{"id", removed}}), list);
  EXPECT_EQ(call("add_memories", {{"texts", Json::array()}}), list);
  EXPECT_EQ(Json::parse(read_file_text(profile_.data_dir() / "memories.json")), list);
}

} // namespace
} // namespace quenbrix::e2e
