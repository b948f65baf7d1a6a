#include <gtest/gtest.h>

#include <thread>

#include "json/json_writer.h"
#include "settings/app_settings.h"
#include "support/command_harness.h"
#include "support/settings_fixture.h"

namespace quenbrix {
namespace {

using json::Json;
using testing::CommandHarness;
using testing::read_file;
using testing::settings_file;
using testing::write_file;

TEST(MemorySettings, FirstStartAnswersEmptyTextsAndAutoMemoryOn) {
  CommandHarness harness;
  testing::Answer answer = harness.call("get_memory_settings");
  ASSERT_TRUE(answer.resolved) << answer.failure();
  EXPECT_EQ(json::write_compact(answer.value),
            R"({"about_you":"","custom_instructions":"","auto_memory":true})");
}

TEST(MemorySettings, SetWritesTheWholeSettingsFileExactly) {
  CommandHarness harness;
  testing::Answer answer = harness.call(
      "set_memory_settings",
      Json{{"settings",
            {{"about_you", "  I write C++\n"}, {"custom_instructions", "\tBe brief. "},
             {"auto_memory", false}}}});
  ASSERT_TRUE(answer.resolved) << answer.failure();
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(read_file(settings_file(*harness.app)),
            testing::default_settings_file_with({{"about_you", R"("I write C++")"},
                                                 {"custom_instructions", R"("Be brief.")"},
                                                 {"auto_memory", "false"}}));
  EXPECT_EQ(testing::temporary_files(harness.app->data_dir()), std::vector<std::string>{});
}

struct SetCase {
  std::string name;
  Json sent;
  std::string about_you;
  std::string custom_instructions;
  bool auto_memory;
};

TEST(MemorySettings, WhatASaveStores) {
  const std::vector<SetCase> cases = {
      {"missing auto_memory turns it on", Json{{"about_you", "a"}}, "a", "", true},
      {"only auto_memory empties both texts", Json{{"auto_memory", false}}, "", "", false},
      {"white space only is stored empty", Json{{"about_you", " \u00a0\u2003\n"}}, "", "", true},
      {"inner line breaks stay", Json{{"custom_instructions", "\n one\n\ntwo \n"}}, "",
       "one\n\ntwo", true},
      {"array form", Json::parse(R"(["x", "y"])"), "x", "y", true},
      {"unknown keys are ignored", Json{{"theme", "dark"}, {"about_you", "b"}}, "b", "", true},
  };
  for (const SetCase& c : cases) {
    CommandHarness harness;
    // Start from stored values, so a default really is a change.
    write_file(settings_file(*harness.app),
               R"({"about_you": "old", "custom_instructions": "old", "auto_memory": false})");
    testing::Answer answer = harness.call("set_memory_settings", Json{{"settings", c.sent}});
    ASSERT_TRUE(answer.resolved) << c.name << ": " << answer.failure();
    Result<AppSettings> stored = load_settings(*harness.app);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->about_you, c.about_you) << c.name;
    EXPECT_EQ(stored->custom_instructions, c.custom_instructions) << c.name;
    EXPECT_EQ(stored->auto_memory, c.auto_memory) << c.name;
  }
}

TEST(MemorySettings, GetAnswersTextsAsStoredWithTheirSpaces) {
  CommandHarness harness;
  write_file(settings_file(*harness.app), R"({"about_you": "  spaced  "})");
  EXPECT_EQ(harness.call("get_memory_settings").value["about_you"], "  spaced  ");
}

TEST(MemorySettings, OtherSettingsAreKept) {
  CommandHarness harness;
  write_file(settings_file(*harness.app),
             R"({"search_provider": "linkup", "url": "http://localhost:8888", "save_history": false,
                 "workspace_dir": "/home/me/work", "image_provider": "bfl"})");
  ASSERT_TRUE(harness.call("set_memory_settings", Json{{"settings", Json::object()}}).resolved);
  Result<AppSettings> stored = load_settings(*harness.app);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->search_provider, "linkup");
  EXPECT_EQ(stored->url, "http://localhost:8888");
  EXPECT_FALSE(stored->save_history);
  EXPECT_EQ(stored->workspace_dir, "/home/me/work");
  EXPECT_EQ(stored->image_provider, "bfl");
}

TEST(MemorySettings, MalformedSettingsFileFailsBothCommandsAndWritesNothing) {
  CommandHarness harness;
  const auto file = settings_file(*harness.app);
  write_file(file, "{\"auto_memory\": 1}");
  const std::string expected =
      "invalid type: integer `1`, expected a boolean at line 1 column 17";
  EXPECT_EQ(harness.call("get_memory_settings").failure(), expected);
  EXPECT_EQ(harness.call("set_memory_settings", Json{{"settings", Json::object()}}).failure(),
            expected);
  EXPECT_EQ(read_file(file), "{\"auto_memory\": 1}");
}

TEST(MemorySettings, ConcurrentSettersAndAnotherWriterLoseNoChange) {
  CommandHarness harness;
  constexpr int kRounds = 40;
  std::thread memory_writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      testing::Answer answer = harness.call(
          "set_memory_settings", Json{{"settings", {{"about_you", "round " + std::to_string(i)}}}});
      ASSERT_TRUE(answer.resolved) << answer.failure();
    }
  });
  std::thread other_writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      Status changed = update_settings(*harness.app, [](AppSettings& s) -> Status {
        s.workspace_dir += "w";
        return {};
      });
      ASSERT_TRUE(changed.ok()) << changed.error();
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < kRounds * 2; ++i) {
      ASSERT_TRUE(load_settings(*harness.app).ok());
    }
  });
  memory_writer.join();
  other_writer.join();
  reader.join();
  Result<AppSettings> stored = load_settings(*harness.app);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->workspace_dir, std::string(kRounds, 'w'));
  EXPECT_EQ(stored->about_you, "round " + std::to_string(kRounds - 1));
}

} // namespace
} // namespace quenbrix
