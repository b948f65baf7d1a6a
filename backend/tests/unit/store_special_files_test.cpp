// Pipes, devices and folders where the stores expect their own files: no store call may
// block on them, and each store stays usable.

#include <gtest/gtest.h>

#include "chat/compaction.h"
#include "conversations/conversation_assets.h"
#include "conversations/conversation_commands.h"
#include "memories/memories.h"
#include "projects/projects.h"
#include "settings/app_settings.h"
#include "support/conversation_fixture.h"
#include "support/fifo_guard.h"
#include "support/test_app.h"
#include "usage/ledger.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

namespace fs = std::filesystem;
using testing::data_url_of_size;
using testing::default_history;
using testing::failure_of;
using testing::finishes_within;
using testing::kBlockingLimit;
using testing::make_conversation;
using testing::make_fifo;
using testing::read_file;
using testing::TestApp;

// Keeps the order list_conversations gives, so callers also test sorting. A failed listing is
// recorded as a test failure and gives an empty list, and the caller carries on with its other
// checks.
std::vector<std::string> listed_ids(const TestApp& app) {
  std::vector<std::string> ids;
  Result<std::vector<ConversationMeta>> listed = list_conversations(app);
  if (!listed) {
    ADD_FAILURE() << listed.error();
    return ids;
  }
  for (const ConversationMeta& meta : *listed) {
    ids.push_back(meta.id);
  }
  return ids;
}

// The full error text is compared, so the path must be spelled as the store reports it, folder
// included.
std::string not_regular(const fs::path& path) {
  return path.string() + " is not a regular file";
}

// The lambda holds its own copy of the folder path, so the caches built from it do not refer back
// to the TestApp.
DataDirSource folder_of(const TestApp& app) {
  return [folder = app.data_dir()] { return std::optional<fs::path>(folder); };
}

// The name follows from the id, so "p" gives "Name p"; the other fields are fixed, which keeps two
// projects apart by id and name only.
Project project(const std::string& id) {
  return Project{id, "Name " + id, "", {}, "", "2024-01-01"};
}

// Saves one changed field and reads it back through the store. The ASSERT guards the dereference
// after it and leaves only this helper, so the calling check goes on.
void expect_settings_saved(const TestApp& app) {
  AppSettings changed;
  changed.about_you = "me";
  EXPECT_TRUE(save_settings(app, changed));
  Result<AppSettings> loaded = load_settings(app);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->about_you, "me");
}

// One place for a pipe. prepare runs while the stores still see ordinary files, then the pipe is
// made at the path it returned, and check runs against it under the time limit.
struct PipeCase {
  std::string name;
  // Stores what the check expects to find, then gives where the pipe goes.
  std::function<fs::path(TestApp&)> prepare;
  // The store calls that must answer, with what they answer.
  std::function<void(TestApp&, const fs::path& pipe)> check;
};

TEST(StoreSpecialFiles, APipeNamedLikeAStoreFileNeverBlocksTheStore) {
  // Declared before the cases because two lambdas hold it by reference. The pipe's name and the
  // saved conversation must come from the same image, or the pipe would stand beside the asset
  // instead of in its place.
  const std::string image = data_url_of_size(9000);
  const std::vector<PipeCase> cases = {
      {"conversation file",
       [](TestApp& app) {
         // A real conversation next to the pipe shows that listing skips just the pipe and does
         // not fail as a whole.
         EXPECT_TRUE(save_conversation(app, make_conversation("a", "1")));
         return default_history(app) / "x.json";
       },
       [](TestApp& app, const fs::path&) {
         // The pipe is passed over in listings before and after a save and a delete, while asking
         // for "x" by id must give an error.
         EXPECT_EQ(listed_ids(app), std::vector<std::string>{"a"});
         EXPECT_TRUE(save_conversation(app, make_conversation("b", "2")));
         EXPECT_TRUE(delete_conversation(app, "a"));
         EXPECT_EQ(listed_ids(app), std::vector<std::string>{"b"});
         EXPECT_EQ(failure_of(load_conversation(app, "x")),
                   not_regular(default_history(app) / "x.json"));
       }},
      {"conversation file the index names",
       [](TestApp& app) {
         EXPECT_TRUE(save_conversation(app, make_conversation("a", "1")));
         EXPECT_TRUE(save_conversation(app, make_conversation("p", "2")));
         // Removing the file frees its path for the pipe but leaves the entry for "p" in the
         // index.
         fs::remove(default_history(app) / "p.json");
         return default_history(app) / "p.json";
       },
       [](TestApp& app, const fs::path&) {
         // An index entry alone is not enough to be listed: "p" goes once its file is a pipe, and
         // "a" stays.
         EXPECT_EQ(listed_ids(app), std::vector<std::string>{"a"});
       }},
      {"conversation index",
       [](TestApp& app) {
         EXPECT_TRUE(save_conversation(app, make_conversation("a", "1")));
         // The file of "a" stays in the folder, so the conversation can still be found when the
         // index cannot be read.
         fs::remove(default_history(app) / "index.json");
         return default_history(app) / "index.json";
       },
       [](TestApp& app, const fs::path&) {
         EXPECT_EQ(listed_ids(app), std::vector<std::string>{"a"});
         EXPECT_TRUE(save_conversation(app, make_conversation("b", "2")));
         // "b" was saved with "2" and "a" with "1", so the later one comes first even though the
         // list began without a usable index.
         EXPECT_EQ(listed_ids(app), (std::vector<std::string>{"b", "a"}));
       }},
      {"asset file",
       [&image](TestApp& app) { return default_history(app) / "assets" / asset_name("c", image); },
       [&image](TestApp& app, const fs::path& pipe) {
         // Saving would leave the image where nothing can read it back.
         EXPECT_EQ(failure_of(save_conversation(app, make_conversation("c", "1", image))),
                   pipe.string() + " is not an asset file");
         // The failed save must leave the pipe as it was, neither removed nor replaced.
         EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);
       }},
      {"compaction", [](TestApp& app) { return app.data_dir() / "compactions" / "c.json"; },
       [](TestApp& app, const fs::path&) {
         // Loading has no error to return here: a pipe reads as an empty recap that covers
         // nothing. The save afterwards must still work, which the second load proves.
         const chat::Compaction loaded = chat::load_compaction(app, "c");
         EXPECT_EQ(loaded.recap, "");
         EXPECT_EQ(loaded.up_to, 0u);
         chat::save_compaction(app, "c", {"recap", 3});
         EXPECT_EQ(chat::load_compaction(app, "c").recap, "recap");
       }},
      {"project file",
       [](TestApp& app) {
         EXPECT_TRUE(save_project(app, project("p")));
         return app.data_dir() / "projects" / "x.json";
       },
       [](TestApp& app, const fs::path& pipe) {
         Result<std::vector<ProjectSummary>> listed = list_projects(app);
         ASSERT_TRUE(listed) << listed.error();
         // An ASSERT, since front() on an empty list would be undefined behaviour.
         ASSERT_EQ(listed->size(), 1u);
         EXPECT_EQ(listed->front().id, "p");
         EXPECT_EQ(failure_of(load_project(app, "x")), not_regular(pipe));
         // Loading refuses the pipe, but saving a project with that id succeeds, and the next load
         // finds a proper file. failure_of gives "<ok>" for a success.
         EXPECT_TRUE(save_project(app, project("x")));
         EXPECT_EQ(failure_of(load_project(app, "x")), "<ok>");
       }},
      {"memories", [](TestApp& app) { return app.data_dir() / "memories.json"; },
       [](TestApp& app, const fs::path& pipe) {
         // Reading and changing differ here: loading gives an empty list, while adding and
         // deleting fail and leave the pipe standing.
         Result<std::vector<MemoryItem>> memories = load_memories(app);
         ASSERT_TRUE(memories) << memories.error();
         EXPECT_TRUE(memories->empty());
         const auto clock = [] { return std::chrono::system_clock::time_point{}; };
         // Whatever stands there is not the store's to replace blindly.
         EXPECT_EQ(failure_of(add_memories(app, {"likes tea"}, clock)), not_regular(pipe));
         // No memory "m" was ever stored, yet the answer must name the pipe and not a missing
         // entry.
         EXPECT_EQ(failure_of(delete_memory(app, "m")), not_regular(pipe));
         EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);
       }},
      {"settings", [](TestApp& app) { return app.data_dir() / "settings.json"; },
       [](TestApp& app, const fs::path&) {
         Result<AppSettings> loaded = load_settings(app);
         ASSERT_TRUE(loaded) << loaded.error();
         // Comparing the written JSON covers every field the writer emits in one check, so
         // settings read from a pipe must equal the defaults.
         EXPECT_EQ(json::write_record_pretty(*loaded), json::write_record_pretty(AppSettings{}));
         expect_settings_saved(app);
       }},
      {"a pipe named like a temporary file of the settings",
       [](TestApp& app) { return app.data_dir() / "settings.tmp"; },
       [](TestApp& app, const fs::path& pipe) {
         expect_settings_saved(app);
         // Saving must get by without this name: it may neither write into the pipe nor replace
         // it.
         EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);
       }},
      {"usage ledger", [](TestApp& app) { return app.data_dir() / "usage.json"; },
       [](TestApp& app, const fs::path& pipe) {
         PriceCache prices(folder_of(app));
         // The fixed day, 1 August 2026, keeps this_month independent of the real clock.
         LedgerCache ledger(folder_of(app), prices,
                            [] { return std::chrono::sys_days{std::chrono::year{2026} / 8 / 1}; });
         EXPECT_EQ(ledger.summary().this_month.ai.input_tokens, 0u);
         ledger.record_ai_usage("glm-5.2", 1000, 0);
         // Unlike the memories, the ledger does replace the pipe: it counts from zero, and the
         // first recorded use leaves a regular file holding the 1000 tokens.
         EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::regular);
         EXPECT_NE(read_file(pipe).find("\"input_tokens\": 1000"), std::string::npos);
       }},
      {"price list", [](TestApp& app) { return app.data_dir() / "pricing.json"; },
       [](TestApp& app, const fs::path&) {
         PriceCache prices(folder_of(app));
         // An unreadable price list falls back to the built-in table, compared whole through its
         // JSON form.
         EXPECT_EQ(price_table_to_json(prices.load()), price_table_to_json(builtin_price_table()));
       }},
  };
  for (const PipeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app for each case keeps the files of one case out of the next.
    TestApp app;
    const fs::path pipe = c.prepare(app);
    make_fifo(pipe);
    // One limit covers the whole check, so a single blocking call fails the case that the trace
    // names.
    EXPECT_TRUE(finishes_within(kBlockingLimit, {pipe}, [&] { c.check(app, pipe); }));
  }
}

TEST(StoreSpecialFiles, AFolderNamedLikeAFixedFileIsAClearFailureOrSkipped) {
  TestApp app;
  const fs::path projects = app.data_dir() / "projects";
  // Creates the projects folder as well, with a directory where the file of project "x" would be.
  fs::create_directories(projects / "x.json");
  ASSERT_TRUE(save_project(app, project("p")));
  EXPECT_EQ(list_projects(app)->size(), 1u);
  // Listing skips the directory, but loading it by id passes on the system's own error; 21 is
  // EISDIR on Linux.
  EXPECT_EQ(failure_of(load_project(app, "x")), "Is a directory (os error 21)");

  // Loading falls back to the defaults, whereas saving has to report the failure, since the
  // settings would otherwise seem stored.
  fs::create_directories(app.data_dir() / "settings.json");
  Result<AppSettings> settings = load_settings(app);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(json::write_record_pretty(*settings), json::write_record_pretty(AppSettings{}));
  EXPECT_EQ(failure_of(save_settings(app, AppSettings{})), "Is a directory (os error 21)");

  fs::create_directories(app.data_dir() / "pricing.json");
  PriceCache prices(folder_of(app));
  EXPECT_EQ(prices.load().collected, builtin_price_table().collected);
}

TEST(StoreSpecialFiles, ALinkToADeviceIsNoStoreFile) {
  TestApp app;
  fs::create_directories(app.data_dir());
  // Opening /dev/null never blocks and reads as empty, so a time limit would not notice it; the
  // result itself has to be checked.
  fs::create_symlink("/dev/null", app.data_dir() / "memories.json");
  // Read as an empty file it would be a JSON error on every command and every chat turn.
  Result<std::vector<MemoryItem>> memories = load_memories(app);
  ASSERT_TRUE(memories) << memories.error();
  EXPECT_TRUE(memories->empty());
  fs::create_symlink("/dev/null", app.data_dir() / "settings.json");
  Result<AppSettings> settings = load_settings(app);
  EXPECT_TRUE(settings) << settings.error();
}

} // namespace
} // namespace quenbrix
