/*
 * Checks the stored list of facts about the user: how texts are added and duplicates dropped, how
 * ids are made, how an item is deleted, and what is done with a file that cannot be used. Most
 * tests call the functions directly on a fresh app, with a fixed clock so that ids and times can
 * be predicted. The rest go through the command harness, which brings in argument checks, failure
 * texts and concurrent calls. The state under test is one file, memories.json in the app's data
 * folder, and the tests write it themselves when they need content that adding would not produce.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "memories/memories.h"
#include "support/command_harness.h"
#include "support/test_app.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

using testing::Answer;
using testing::CommandHarness;
using testing::read_file;
using testing::TestApp;
using testing::write_file;

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Each call of the returned clock gives the same instant, so a test can make several additions
// within one millisecond.
MemoryClock fixed_clock(std::int64_t millis) {
  return [millis] { return system_clock::time_point(milliseconds(millis)); };
}

const MemoryClock kClock = fixed_clock(1714557600000);

std::filesystem::path memories_file(const TestApp& app) {
  return app.data_dir() / "memories.json";
}

std::vector<std::string> texts_of(const std::vector<MemoryItem>& items) {
  std::vector<std::string> texts;
  for (const MemoryItem& item : items) {
    texts.push_back(item.text);
  }
  return texts;
}

std::vector<std::string> ids_of(const std::vector<MemoryItem>& items) {
  std::vector<std::string> ids;
  for (const MemoryItem& item : items) {
    ids.push_back(item.id);
  }
  return ids;
}

TEST(Memories, AddedFactsMatchTheGoldenFile) {
  TestApp app;
  // Five texts go in and three should be kept: the second equals the first once trimmed and
  // lower-cased, and the last is blank. The umlaut and the quotes bring non-ASCII text and
  // escaping into the comparison.
  Result<std::vector<MemoryItem>> added =
      add_memories(app,
                   {"Prefers concise answers", "  prefers CONCISE answers \n", "Lives in Zürich",
                    "Works on \"Quenbrix\"", "   "},
                   kClock);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(read_file(memories_file(app)),
            read_file(std::string(QUENBRIX_TEST_DATA_DIR) + "/memories/memories.json"));
  // The returned list has to be the whole list as stored, not just the new items, so reading the
  // file again must give the same.
  EXPECT_EQ(json::write_compact(json::encode(*added)),
            json::write_compact(json::encode(*load_memories(app))));
}

// The file and the answers are written straight from the items; they must read as the
// generic writer writes the same list.
TEST(Memories, ListTextIsWhatTheWriterGivesForTheList) {
  // The empty list has a layout of its own when indented. The other texts cover quotes,
  // backslashes, control characters, the line separator U+2028 and invalid UTF-8, where a lone
  // lead byte and 0xFF must come out the same from both writers.
  const std::vector<std::vector<MemoryItem>> lists = {
      {},
      {{"mem-1-0-0", "Prefers tea", "1714557600000"}},
      {{"mem-1-0-0", "Quotes \" and \\ backslashes\n\ton two lines", ""},
       {"mem-2-1-0", "Non-ASCII: caf\xC3\xA9, \xE2\x80\xA8 and \x01", "2"},
       {"mem-3-2-0", "Broken UTF-8: \xC3 \xFF", "3"}},
  };
  for (const std::vector<MemoryItem>& list : lists) {
    // The flag chooses the indented form when true and the compact one when false.
    EXPECT_EQ(memories_text(list, true), json::write_pretty(json::encode(list)));
    EXPECT_EQ(memories_text(list, false), json::write_compact(json::encode(list)));
  }
}

TEST(Memories, IdsCountTheListAndThePositionAmongTheCallsTexts) {
  TestApp app;
  ASSERT_TRUE(add_memories(app, {"one", "two", "three"}, fixed_clock(1000)).ok());
  // An id is the time, the length of the list just before the item joins it, and the text's
  // position in the call. "four" finds three items and stands at position 1, giving mem-2500-3-1.
  // "five" finds four and stands at position 3, giving mem-2500-4-3. The blank text and the
  // duplicate "FOUR" use up positions 0 and 2 but do not lengthen the list.
  Result<std::vector<MemoryItem>> added =
      add_memories(app, {"", "four", "FOUR", "five"}, fixed_clock(2500));
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(ids_of(*added),
            (std::vector<std::string>{"mem-1000-0-0", "mem-1000-1-1", "mem-1000-2-2",
                                      "mem-2500-3-1", "mem-2500-4-3"}));
  EXPECT_EQ((*added)[4].created_at, "2500");
  EXPECT_EQ((*added)[0].created_at, "1000");
}

TEST(Memories, DuplicatesAreFoundByTrimmingAndFullLowerCasing) {
  struct Case {
    std::string stored;
    std::string added;
    // True when the added text becomes a second item, false when it is dropped as a duplicate.
    bool kept;
  };
  // Trimming reaches only the ends, so the doubled space inside a text makes it a different fact.
  // Lower-casing may change the length: "İSTANBUL" has 8 code points and becomes 9, which is why
  // it matches the spelling with the combining dot and not plain "istanbul".
  const std::vector<Case> cases = {
      {"Likes tea", "LIKES TEA", false},
      {"Likes tea", "\u00A0 likes Tea\u3000\n", false},
      {"Likes tea", "\u200BLikes tea", true}, // a zero-width space is not white space
      {"Likes tea", "Likes  tea", true},
      {"Straße", "STRASSE", true}, // lower-casing is not case folding
      {"strasse", "Straße", true},
      {"Straße", "STRAẞE", false},           // capital sharp s lower-cases to ß
      {"i\u0307stanbul", "İSTANBUL", false}, // İ lower-cases to i and a combining dot
      {"istanbul", "İSTANBUL", true},
      {"οδος", "ΟΔΟΣ", false}, // a final capital sigma lower-cases to ς
      {"привет", "ПРИВЕТ", false},
      {"ǆemal", "ǅemal", false},        // title-case digraph
      {"ⅻ", "Ⅻ", false},                // roman numerals have case
      {"kelvin", "\u212Aelvin", false}, // the Kelvin sign lower-cases to k
      {"ﬀ", "FF", true},                // folding would make these equal
  };
  for (const Case& c : cases) {
    // A fresh app for each case keeps facts from earlier cases from counting as duplicates.
    TestApp app;
    ASSERT_TRUE(add_memories(app, {c.stored}, kClock).ok());
    Result<std::vector<MemoryItem>> after = add_memories(app, {c.added}, kClock);
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(after->size(), c.kept ? 2u : 1u) << c.stored << " / " << c.added;
  }
}

TEST(Memories, AddedTextIsTrimmedAndKeepsItsCase) {
  TestApp app;
  Result<std::vector<MemoryItem>> added =
      add_memories(app, {"\u2028\t Speaks FRENCH and German \u00A0"}, kClock);
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(texts_of(*added), std::vector<std::string>{"Speaks FRENCH and German"});
}

TEST(Memories, NothingAddedStillRewritesTheFile) {
  TestApp app;
  // An empty call still creates the file, holding an empty list.
  ASSERT_TRUE(add_memories(app, {}, kClock).ok());
  EXPECT_EQ(read_file(memories_file(app)), "[]");

  // Neither text adds anything: "tall" is a duplicate and the other is blank. The changes in the
  // file therefore come from the rewrite alone, which drops the unknown key and writes the missing
  // created_at as an empty string.
  write_file(memories_file(app), R"([{"id":"m","text":"Tall","extra":1}])");
  Result<std::vector<MemoryItem>> same = add_memories(app, {"tall", " "}, kClock);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(read_file(memories_file(app)), "[\n"
                                           "  {\n"
                                           "    \"id\": \"m\",\n"
                                           "    \"text\": \"Tall\",\n"
                                           "    \"created_at\": \"\"\n"
                                           "  }\n"
                                           "]");
}

TEST(Memories, ClockBefore1970GivesAnEmptyTimePart) {
  TestApp app;
  Result<std::vector<MemoryItem>> added = add_memories(app, {"old"}, fixed_clock(-5));
  ASSERT_TRUE(added.ok());
  // The time part is empty but its separators stay, hence the two hyphens in a row.
  EXPECT_EQ((*added)[0].id, "mem--0-0");
  EXPECT_EQ((*added)[0].created_at, "");
}

TEST(Memories, MillisTextIsWholeMillisecondsSince1970) {
  EXPECT_EQ(millis_text(system_clock::time_point{}), "0");
  // The 999 microseconds are cut off, not rounded up. One microsecond before 1970 must give an
  // empty text, although dividing towards zero would make it 0.
  EXPECT_EQ(millis_text(system_clock::time_point(std::chrono::microseconds(1714557600000999))),
            "1714557600000");
  EXPECT_EQ(millis_text(system_clock::time_point(std::chrono::microseconds(-1))), "");
}

TEST(Memories, DeleteRemovesOneItemWithTheIdExactly) {
  TestApp app;
  write_file(memories_file(app), R"([{"id":"a","text":"x"},{"id":"b","text":"y"},)"
                                 R"({"id":"a","text":"z"},{"id":"A","text":"w"}])");
  // A hand-edited file may hold one id twice: the user deleted one fact, not both.
  Result<std::vector<MemoryItem>> left = delete_memory(app, "a");
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(texts_of(*left), (std::vector<std::string>{"y", "z", "w"}));
  EXPECT_EQ(texts_of(*load_memories(app)), (std::vector<std::string>{"y", "z", "w"}));
  // The second call takes the remaining "a". Ids are compared by exact case, so "A" stays.
  ASSERT_TRUE(delete_memory(app, "a").ok());
  EXPECT_EQ(ids_of(*load_memories(app)), (std::vector<std::string>{"b", "A"}));

  write_file(memories_file(app), R"([{"id":"b","text":"y"}])");
  // An unknown id is not an error, and the file is still rewritten: the missing created_at appears
  // in it.
  ASSERT_TRUE(delete_memory(app, "nope").ok());
  EXPECT_EQ(read_file(memories_file(app)),
            "[\n  {\n    \"id\": \"b\",\n    \"text\": \"y\",\n    \"created_at\": \"\"\n  }\n]");
}

TEST(Memories, ANewIdIsNeverOneTheListHolds) {
  TestApp app;
  const MemoryClock same_moment = fixed_clock(5000);
  ASSERT_TRUE(add_memories(app, {"first", "second"}, same_moment).ok());
  ASSERT_TRUE(delete_memory(app, "mem-5000-0-0").ok());
  // One item left, and a text added at position 1 within the same millisecond: the count
  // and the position give the id the second fact already has.
  Result<std::vector<MemoryItem>> added = add_memories(app, {"", "third"}, same_moment);
  ASSERT_TRUE(added.ok()) << added.error();
  // The clash is settled by a further number at the end, here -2. Had both facts shared an id, the
  // delete below could not have told them apart.
  EXPECT_EQ(ids_of(*added), (std::vector<std::string>{"mem-5000-1-1", "mem-5000-1-1-2"}));
  ASSERT_TRUE(delete_memory(app, "mem-5000-1-1").ok());
  EXPECT_EQ(texts_of(*load_memories(app)), std::vector<std::string>{"third"});
}

TEST(Memories, MalformedFileFailsEveryCommandAndIsLeftAsItWas) {
  // Each pair is the file's content and the failure expected for it. Columns count from 1, and a
  // missing field is noticed only at the closing brace: in the third case that is character 12.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[{\"id\": \"a\"}]", "missing field `text` at line 1 column 12"},
      {"[{\"text\": \"a\"}]", "missing field `id` at line 1 column 14"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"[{\"id\": \"a\", \"text\": 1}]",
       "invalid type: integer `1`, expected a string at line 1 column 22"},
  };
  for (const auto& [content, failure] : cases) {
    CommandHarness harness;
    write_file(memories_file(*harness.app), content);
    EXPECT_EQ(harness.call("list_memories").failure(), failure) << content;
    EXPECT_EQ(harness.call("add_memories", {{"texts", {"new"}}}).failure(), failure);
    EXPECT_EQ(harness.call("delete_memory", {{"id", "a"}}).failure(), failure);
    // Checked after all three commands, since a failed add or delete must not have replaced
    // content the user might still repair.
    EXPECT_EQ(read_file(memories_file(*harness.app)), content);
  }
}

TEST(Memories, UnreadableFileReadsAsEmptyAndIsKeptAsideBeforeItIsReplaced) {
  TestApp app;
  // The byte E9 is é in Latin-1 but is not valid UTF-8 before a space. Such a file reads as an
  // empty list, unlike malformed JSON in valid UTF-8, which fails the command.
  const std::string latin1 = "[{\"id\": \"m1\", \"text\": \"Caf\xE9 au lait\"}]";
  write_file(memories_file(app), latin1);
  EXPECT_TRUE(load_memories(app)->empty());

  Result<std::vector<MemoryItem>> added = add_memories(app, {"Likes tea"}, kClock);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(texts_of(*added), std::vector<std::string>{"Likes tea"});
  EXPECT_EQ(read_file(app.data_dir() / "memories.json.unreadable"), latin1);
  EXPECT_EQ(texts_of(*load_memories(app)), std::vector<std::string>{"Likes tea"});

  // A later bad file does not replace the copy kept before.
  write_file(memories_file(app), "\xFF\xFE");
  // Even a delete that finds nothing rewrites the file, so it too must first keep the unreadable
  // bytes. The first name is taken, so the copy gets -2.
  ASSERT_TRUE(delete_memory(app, "x").ok());
  EXPECT_EQ(read_file(app.data_dir() / "memories.json.unreadable"), latin1);
  EXPECT_EQ(read_file(app.data_dir() / "memories.json.unreadable-2"), "\xFF\xFE");
  EXPECT_EQ(read_file(memories_file(app)), "[]");

  // Readable files are replaced without a copy.
  ASSERT_TRUE(add_memories(app, {"more"}, kClock).ok());
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "memories.json.unreadable-3"));
}

TEST(Memories, FileThatCannotBeCopiedAsideIsNotReplaced) {
  TestApp app;
  // A folder where the file should be: it reads as no facts, and cannot be replaced blindly.
  write_file(memories_file(app) / "inside", "facts");
  EXPECT_TRUE(load_memories(app)->empty());
  Result<std::vector<MemoryItem>> added = add_memories(app, {"x"}, kClock);
  ASSERT_FALSE(added.ok());
  // Reading a folder fails with error 21 on Linux. With no copy made, the add has to stop there
  // and leave the contents alone.
  EXPECT_EQ(added.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(memories_file(app) / "inside"), "facts");
}

TEST(Memories, ConcurrentAddsAllKeepTheirFacts) {
  CommandHarness harness;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // Each add reads the list, extends it and writes it back, so two that overlapped could each
    // write a list without the other's fact. The texts all differ, so none is dropped as a
    // duplicate. The number is captured by value because the loop goes on changing it.
    threads.emplace_back([&harness, i] {
      const Answer answer =
          harness.call("add_memories", {{"texts", {"fact " + std::to_string(i)}}});
      EXPECT_TRUE(answer.resolved) << answer.failure();
    });
  }
  // All threads must have ended before the list is read, and before the harness they refer to is
  // destroyed.
  for (std::thread& thread : threads) {
    thread.join();
  }
  Result<std::vector<MemoryItem>> stored = load_memories(*harness.app);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size(), 16u);
}

TEST(MemoryCommands, ListWithoutFileIsEmptyAndCreatesOnlyTheFolder) {
  CommandHarness harness;
  const Answer listed = harness.call("list_memories");
  ASSERT_TRUE(listed.resolved) << listed.failure();
  EXPECT_EQ(listed.compact(), "[]");
  // Listing makes the data folder but writes no file, whereas an add that adds nothing does write
  // one.
  EXPECT_TRUE(std::filesystem::is_directory(harness.app->data_dir()));
  EXPECT_FALSE(std::filesystem::exists(memories_file(*harness.app)));
}

TEST(MemoryCommands, AddStampsTheItemsWithTheSystemClock) {
  CommandHarness harness;
  // The command takes no clock from the caller, so the time can only be bounded by readings taken
  // before and after the call.
  const auto before =
      std::chrono::duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const Answer added =
      harness.call("add_memories",
                   {{"texts", {" Prefers metric units ", "prefers METRIC units", "Owns a cat"}}});
  const auto after =
      std::chrono::duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(added.resolved) << added.failure();
  ASSERT_EQ(added.value.size(), 2u);
  const std::string first = added.compact();
  const std::string time = added.value[0]["created_at"].get<std::string>();
  ASSERT_FALSE(time.empty());
  EXPECT_NE(time[0], '0');
  // Checked before the conversion because stoll accepts a sign and stops quietly at the first
  // character that is not a digit.
  EXPECT_TRUE(std::all_of(time.begin(), time.end(), [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_GE(std::stoll(time), before);
  EXPECT_LE(std::stoll(time), after);
  // The first item's time is used for both, so items added by one call must share it. "Owns a cat"
  // gets -1-2: one item was in the list and the text is third in the call.
  EXPECT_EQ(first, R"([{"id":"mem-)" + time +
                       R"(-0-0","text":"Prefers metric units","created_at":")" + time +
                       R"("},{"id":"mem-)" + time + R"(-1-2","text":"Owns a cat","created_at":")" +
                       time + R"("}])");

  const Answer left = harness.call("delete_memory", {{"id", "mem-" + time + "-0-0"}});
  ASSERT_TRUE(left.resolved) << left.failure();
  EXPECT_EQ(left.value.size(), 1u);
  EXPECT_EQ(harness.call("list_memories").compact(), left.compact());
}

TEST(MemoryCommands, BadArgumentsAreRefusedBeforeAnythingIsRead) {
  CommandHarness harness;
  // The cases cover a missing key, a value of the wrong type, null, and a list with one bad
  // element, which refuses the whole call even though "ok" comes first.
  const std::vector<std::tuple<std::string, json::Json, std::string>> cases = {
      {"add_memories", json::Json::object(),
       "invalid args `texts` for command `add_memories`: command add_memories missing required "
       "key texts"},
      {"add_memories",
       {{"texts", "a fact"}},
       "invalid args `texts` for command `add_memories`: invalid type: string \"a fact\", "
       "expected a sequence"},
      {"add_memories",
       {{"texts", {"ok", 3}}},
       "invalid args `texts` for command `add_memories`: invalid type: integer `3`, expected a "
       "string"},
      {"add_memories",
       {{"texts", nullptr}},
       "invalid args `texts` for command `add_memories`: invalid type: null, expected a "
       "sequence"},
      {"delete_memory",
       {{"id", 7}},
       "invalid args `id` for command `delete_memory`: invalid type: integer `7`, expected a "
       "string"},
      {"delete_memory", json::Json::object(),
       "invalid args `id` for command `delete_memory`: command delete_memory missing required "
       "key id"},
  };
  for (const auto& [command, args, failure] : cases) {
    EXPECT_EQ(harness.call(command, args).failure(), failure) << args.dump();
  }
  // Even listing creates the data folder, so its absence shows that every call was refused before
  // the store was touched.
  EXPECT_FALSE(std::filesystem::exists(harness.app->data_dir()));
}

TEST(MemoryCommands, WithoutADataFolderEveryCommandFailsWithTheShellsText) {
  CommandHarness harness;
  // The arguments below are valid, so each failure comes from the missing folder and not from the
  // argument checks.
  harness.app->forget_data_dir();
  EXPECT_EQ(harness.call("list_memories").failure(), "unknown path");
  EXPECT_EQ(harness.call("add_memories", {{"texts", {"x"}}}).failure(), "unknown path");
  EXPECT_EQ(harness.call("delete_memory", {{"id", "x"}}).failure(), "unknown path");
}

} // namespace
} // namespace quenbrix
