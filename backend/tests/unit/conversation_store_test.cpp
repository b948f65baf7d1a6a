/*
 * The tests run the conversation store on real files in a TestApp's own folders and check the
 * bytes on disk as well as the returned values. A save moves long data URLs into assets/, writes
 * the conversation under its id and puts its entry last in index.json; loading puts the images
 * back. A listing sorts by time and repairs the index when it disagrees with the files present, so
 * a test that wants the index as a save left it must read the file before it lists. Further tests
 * cover refused ids, failed writes, outside changes and saves from several threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "chat/compaction_path.h"
#include "conversations/conversation_assets.h"
#include "conversations/conversation_commands.h"
#include "conversations/conversation_index.h"
#include "conversations/conversation_store.h"
#include "settings/app_settings.h"
#include "support/conversation_fixture.h"
#include "support/settings_fixture.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

namespace fs = std::filesystem;
using testing::data_url_of_size;
using testing::default_history;
using testing::entry_names;
using testing::make_conversation;
using testing::read_file;
using testing::store_history_dir;
using testing::TestApp;
using testing::write_file;

// The files in here are compared byte for byte, so their spacing, key order and line ends are part
// of the stored format.
const fs::path kGoldenDir = fs::path(QUENBRIX_TEST_DATA_DIR) / "conversations";

// Returns an empty conversation after recording a failure, because the ASSERT macros cannot be
// used in a function that returns a value.
Conversation conversation_from(const std::string& text) {
  Result<Conversation> read = json::read_text<Conversation>(text);
  EXPECT_TRUE(read) << (read ? "" : read.error());
  return read ? *read : Conversation{};
}

// Calling this is not a pure read: the listing may create the history folder and rewrite
// index.json.
std::vector<std::string> listed_ids(const TestApp& app) {
  Result<std::vector<ConversationMeta>> listed = list_conversations(app);
  EXPECT_TRUE(listed) << (listed ? "" : listed.error());
  std::vector<std::string> ids;
  if (listed) {
    for (const ConversationMeta& meta : *listed) {
      ids.push_back(meta.id);
    }
  }
  return ids;
}

TEST(ConversationStore, StoredConversationWithAnImageMatchesTheGoldenFile) {
  TestApp app;
  Conversation conversation = conversation_from(read_file(kGoldenDir / "saved_by_page.json"));
  // One byte over the threshold is the shortest text that gets moved.
  const std::string image = data_url_of_size(kAssetThresholdBytes + 1);
  conversation.messages[0]["attachments"][0]["dataUrl"] = image;

  ASSERT_TRUE(save_conversation(app, conversation).value());

  const fs::path history = default_history(app);
  EXPECT_EQ(read_file(history / "conv-1.json"), read_file(kGoldenDir / "stored_with_asset.json"));
  // The name is the conversation's id followed by the 64-bit hash of the text in hexadecimal, so
  // it changes if either the id or the image does.
  EXPECT_EQ(entry_names(history / "assets"), std::vector<std::string>{"conv-1-052d25217924a573"});
  EXPECT_TRUE(read_file(history / "assets" / "conv-1-052d25217924a573") == image);

  Result<Conversation> loaded = load_conversation(app, "conv-1");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->messages[0]["attachments"][0]["dataUrl"] == image);
  // The comparison is with the conversation passed to save, which shows that the round trip
  // restored everything and that saving did not swap references into the caller's copy.
  EXPECT_TRUE(loaded->messages == conversation.messages);
}

TEST(ConversationStore, IndexMatchesTheGoldenFileAndASaveMovesItsEntryLast) {
  TestApp app;
  Conversation first = make_conversation("b", "2024-05-02T10:00:00.000Z");
  Conversation second = make_conversation("a", "2024-05-01T09:00:00.000Z");
  second.project_id = "proj-1";
  ASSERT_TRUE(save_conversation(app, first));
  ASSERT_TRUE(save_conversation(app, second));
  first.title = "Renamed";
  // The index held b, a; saving b again removes its old entry and appends the new one, giving a,
  // b. The listing below still answers b, a, because it sorts by updated_at and b has the later
  // time.
  ASSERT_TRUE(save_conversation(app, first));

  const fs::path history = default_history(app);
  EXPECT_EQ(read_file(history / "index.json"), read_file(kGoldenDir / "index.json"));
  EXPECT_EQ(entry_names(history), (std::vector<std::string>{"a.json", "b.json", "index.json"}));
  // Listing sorts newest first but leaves an index that needed no repair as it was.
  EXPECT_EQ(listed_ids(app), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(read_file(history / "index.json"), read_file(kGoldenDir / "index.json"));
}

TEST(ConversationStore, OnlyDataUrlsLongerThanTheThresholdMoveToAssetFiles) {
  struct Case {
    std::string name;
    std::string text;
    bool moved;
  };
  // Already as long as the threshold, so any prefix takes the text over it and the prefix alone
  // decides the outcome.
  const std::string long_tail(kAssetThresholdBytes, 'x');
  // The limit is exclusive: 8192 bytes stay inline and 8193 move. The text has to begin with
  // exactly "data:" in lower case, but what follows is not examined, so the row of plain x
  // characters moves too.
  const std::vector<Case> cases = {
      {"exactly 8192 bytes", data_url_of_size(8192), false},
      {"8193 bytes", data_url_of_size(8193), true},
      {"upper-case prefix", "DATA:" + long_tail, false},
      {"space before the prefix", " data:" + long_tail, false},
      {"long text that is no data URL", "plain " + long_tail, false},
      {"bare prefix and any content", "data:" + long_tail, true},
  };
  for (const Case& c : cases) {
    TestApp app;
    Conversation conversation = make_conversation("c", "t");
    // Placed under keys the page does not use for images, since the search has to reach strings at
    // any depth of a message and not just known fields.
    conversation.messages[0]["nested"] = {{"deeper", json::Json::array({c.text})}};
    ASSERT_TRUE(save_conversation(app, conversation)) << c.name;
    const std::string stored = read_file(default_history(app) / "c.json");
    EXPECT_EQ(stored.find("asset://c-") != std::string::npos, c.moved) << c.name;
    // A moved text must be gone from the conversation file; one that was not moved must still be
    // there in full.
    EXPECT_EQ(stored.find(c.text) == std::string::npos, c.moved) << c.name;
    EXPECT_EQ(entry_names(default_history(app) / "assets").size(), c.moved ? 1u : 0u) << c.name;
    // Whether or not the text was moved, the loaded messages are the ones that were saved.
    EXPECT_TRUE(load_conversation(app, "c").value().messages == conversation.messages) << c.name;
  }
}

TEST(ConversationStore, OneImageTwiceIsOneAssetAndAnExistingAssetIsNotRewritten) {
  TestApp app;
  const std::string image = data_url_of_size(10000);
  Conversation conversation = make_conversation("c", "t", image);
  // The same image under another key of another message gives the same hash and hence the same
  // asset name.
  conversation.messages.push_back({{"image", image}});
  ASSERT_TRUE(save_conversation(app, conversation));

  const fs::path assets = default_history(app) / "assets";
  const std::vector<std::string> names = entry_names(assets);
  ASSERT_EQ(names.size(), 1u);
  const std::string reference = "asset://" + names[0];
  const json::Json stored = json::Json::parse(read_file(default_history(app) / "c.json"));
  EXPECT_EQ(stored["messages"][0]["attachments"][0]["dataUrl"], reference);
  EXPECT_EQ(stored["messages"][1]["image"], reference);

  // The altered content marks the file: had the next save written the asset again, the mark would
  // be gone.
  write_file(assets / names[0], "data:changed");
  ASSERT_TRUE(save_conversation(app, conversation));
  EXPECT_EQ(read_file(assets / names[0]), "data:changed");
  // Loading returns whatever the asset file holds; the content is not checked against the hash in
  // its name.
  EXPECT_EQ(load_conversation(app, "c")->messages[1]["image"], "data:changed");
}

TEST(ConversationStore, ReferencesThatCannotBeResolvedAreReturnedUnchanged) {
  TestApp app;
  ASSERT_TRUE(save_conversation(app, make_conversation("c", "t", data_url_of_size(9000))));
  const fs::path history = default_history(app);
  const std::string name = entry_names(history / "assets").front();
  // This file and the next really exist, so a reference that was followed out of assets/ or into a
  // subfolder would show up as changed text in the loaded messages.
  write_file(history / "secret", "data:outside");
  write_file(history / "assets" / "sub" / "x", "data:below");
  fs::remove(history / "assets" / name);

  Conversation conversation = make_conversation("d", "t");
  // The list mixes an asset that is gone, paths leading up or down, a backslash, an empty name and
  // a scheme in the wrong case. All of them stay ordinary text.
  const std::vector<std::string> references = {
      "asset://" + name, "asset://../secret", "asset://sub/x",   "asset://sub\\x",
      "asset://..",      "asset://",          "ASSET://" + name,
  };
  for (const std::string& reference : references) {
    conversation.messages.push_back({{"image", reference}});
  }
  ASSERT_TRUE(save_conversation(app, conversation));
  // A reference that cannot be resolved is no error: the rest of the conversation still loads.
  EXPECT_EQ(load_conversation(app, "d").value().messages, conversation.messages);
}

struct ReconcileCase {
  std::string name;
  std::string index; // "" leaves index.json out
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> listed;
  // Whether the listing must leave different bytes in index.json than it found, which includes
  // creating the file.
  bool rewritten;
};

// Spelled out by hand rather than written by the store, so a mistake in the store's writer cannot
// hide itself in the input.
std::string file_of(const std::string& id, const std::string& updated_at) {
  return R"({"id":")" + id + R"(","title":"T )" + id + R"(","updated_at":")" + updated_at +
         R"(","messages":[],"project_id":null})";
}

// Has to match the store's own writing of an entry exactly, because one test below compares
// index.json with it as text.
std::string entry_of(const std::string& id, const std::string& updated_at) {
  return R"({"id":")" + id + R"(","title":"T )" + id + R"(","updated_at":")" + updated_at +
         R"(","project_id":null})";
}

TEST(ConversationStore, ListingReconcilesTheIndexWithTheFilesPresent) {
  // A rewrite happens when entries are dropped, added or repeated, not merely because the order
  // differs: a, b on disk is listed as b, a and left alone. Times compare as text, so "2024-01"
  // comes before "2024" and an empty time goes last, and equal times keep their order. Two ids may
  // share a file: "a!" and "a" both lead to a.json and both stay, while the same id twice is
  // reduced to one.
  const std::vector<ReconcileCase> cases = {
      {"index and files agree",
       "[" + entry_of("a", "1") + "," + entry_of("b", "2") + "]",
       {{"a.json", file_of("a", "1")}, {"b.json", file_of("b", "2")}},
       {"b", "a"},
       false},
      {"entry whose file is gone",
       "[" + entry_of("a", "1") + "," + entry_of("gone", "9") + "]",
       {{"a.json", file_of("a", "1")}},
       {"a"},
       true},
      {"file the index lacks",
       "[" + entry_of("a", "1") + "]",
       {{"a.json", file_of("a", "1")}, {"new.json", file_of("new", "5")}},
       {"new", "a"},
       true},
      {"no index",
       "",
       {{"a.json", file_of("a", "1")},
        {"b.json", file_of("b", "3")},
        {"c.json", file_of("c", "2")}},
       {"b", "c", "a"},
       true},
      // An index.json that is no list of entries is not the store's: the listing does
      // without it and leaves it as it is.
      {"malformed index",
       "[{\"id\":",
       {{"a.json", file_of("a", "1")}, {"b.json", file_of("b", "3")}},
       {"b", "a"},
       false},
      {"index that is no array", "{}", {{"a.json", file_of("a", "1")}}, {"a"}, false},
      {"index entry without title",
       R"([{"id":"a","updated_at":"1"}])",
       {{"a.json", file_of("a", "1")}},
       {"a"},
       false},
      {"index not UTF-8", "[\xff]", {{"a.json", file_of("a", "1")}}, {"a"}, false},
      {"unparsable file is left out without a rewrite",
       "[" + entry_of("a", "1") + "]",
       {{"a.json", file_of("a", "1")}, {"broken.json", "{\"id\":\"broken\""}},
       {"a"},
       false},
      {"names that are no conversation files",
       "[" + entry_of("a", "1") + "]",
       {{"a.json", file_of("a", "1")},
        {"UP.JSON", file_of("UP", "5")},
        {"noext", file_of("noext", "5")},
        {".json", file_of("dot", "5")},
        {"x.json.tmp", file_of("x", "5")},
        {"dir.json/inner", "x"}},
       {"a"},
       false},
      // A file whose name its id does not give is no conversation of the store's: a copy
      // under another name is not listed a second time, nor is the index grown by it.
      {"file named unlike its id",
       "[" + entry_of("a", "1") + "]",
       {{"a.json", file_of("a", "1")},
        {"other.json", file_of("x y", "2")},
        {"a (conflicted copy).json", file_of("a", "3")},
        {"a.json.json", file_of("a", "4")}},
       {"a"},
       false},
      {"copy of a conversation the index lacks",
       "",
       {{"a.json", file_of("a", "1")}, {"a-backup.json", file_of("a", "2")}},
       {"a"},
       true},
      {"file with only an id and a title",
       "[]",
       {{"notes.json", R"({"id":"notes","title":"My notes"})"},
        {"todo.json", R"({"id":"todo","title":"T","updated_at":"1"})"},
        {"list.json", R"(["list","T","1",[]])"}},
       {},
       false},
      {"one id named twice by the index",
       "[" + entry_of("a", "1") + "," + entry_of("a", "1") + "]",
       {{"a.json", file_of("a", "1")}},
       {"a"},
       true},
      {"equal times keep index order, then added files",
       "[" + entry_of("b", "1") + "," + entry_of("a", "1") + "]",
       {{"a.json", file_of("a", "1")},
        {"b.json", file_of("b", "1")},
        {"c.json", file_of("c", "1")}},
       {"b", "a", "c"},
       true},
      {"empty time comes last, a prefix counts as smaller",
       "[" + entry_of("e", "") + "," + entry_of("p", "2024") + "," + entry_of("q", "2024-01") + "]",
       {{"e.json", file_of("e", "")},
        {"p.json", file_of("p", "2024")},
        {"q.json", file_of("q", "2024-01")}},
       {"q", "p", "e"},
       false},
      {"two entries for one file both stay",
       "[" + entry_of("a", "1") + "," + entry_of("a!", "2") + "]",
       {{"a.json", file_of("a", "1")}},
       {"a!", "a"},
       false},
  };
  for (const ReconcileCase& c : cases) {
    TestApp app;
    const fs::path history = default_history(app);
    fs::create_directories(history);
    if (!c.index.empty()) {
      write_file(history / "index.json", c.index);
    }
    for (const auto& [name, content] : c.files) {
      write_file(history / name, content);
    }
    // The listing has to run first, as it is what may rewrite the index examined below.
    EXPECT_EQ(listed_ids(app), c.listed) << c.name;
    const std::string index_after = read_file(history / "index.json");
    // An index that was absent is taken as "<missing>", so writing the first one also counts as a
    // rewrite.
    EXPECT_EQ(index_after != (c.index.empty() ? "<missing>" : c.index), c.rewritten) << c.name;
    if (c.rewritten) {
      Result<std::vector<ConversationMeta>> stored =
          json::read_text<std::vector<ConversationMeta>>(index_after);
      ASSERT_TRUE(stored) << c.name;
      std::vector<std::string> stored_ids;
      for (const ConversationMeta& meta : *stored) {
        stored_ids.push_back(meta.id);
      }
      // A repaired index is stored in the listed order, newest first, unlike one that needed no
      // repair.
      EXPECT_EQ(stored_ids, c.listed) << c.name;
    }
  }
}

TEST(ConversationStore, ListingAnEmptyFolderCreatesItAndWritesNoIndex) {
  TestApp app;
  // A folder that does not exist yet is an empty history and not an error.
  EXPECT_EQ(listed_ids(app), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(default_history(app)));
  EXPECT_EQ(entry_names(default_history(app)), std::vector<std::string>{});
}

TEST(ConversationStore, SavingSwitchedOffCreatesNothing) {
  TestApp app;
  store_history_dir(app, (app.root() / "chosen").string(), false);

  // The result is a success holding false. Its image is long enough to become an asset, so the
  // checks below also show that no asset folder was prepared before the setting was looked at.
  EXPECT_FALSE(save_conversation(app, make_conversation("c", "t", data_url_of_size(9000))).value());
  EXPECT_FALSE(fs::exists(app.root() / "chosen"));
  EXPECT_FALSE(fs::exists(default_history(app)));
}

TEST(ConversationStore, HistoryFolderOfOnlySpacesIsTheDefaultOne) {
  TestApp app;
  // U+3000 is the ideographic space, so trimming has to know more than ASCII blanks; otherwise a
  // folder with an invisible name would be used.
  store_history_dir(app, " \t\u3000");
  ASSERT_TRUE(save_conversation(app, make_conversation("c", "t")));
  EXPECT_TRUE(fs::exists(default_history(app) / "c.json"));
}

TEST(ConversationStore, LoadingFindsTheFileByTheSafeIdAndReportsWhatIsWrong) {
  TestApp app;
  ASSERT_TRUE(save_conversation(app, make_conversation("a-b", "t")));
  // Characters that may not appear in a file name are dropped before the lookup: "a-/b!" loses the
  // slash and the exclamation mark and finds a-b.json. The id returned is the one in the file.
  EXPECT_EQ(load_conversation(app, "a-/b!").value().id, "a-b");
  EXPECT_EQ(load_conversation(app, "never").error(), "No such file or directory (os error 2)");
  // Nothing is left of "!!" after dropping, so it is refused before any file is looked for.
  EXPECT_EQ(load_conversation(app, "!!").error(), "invalid id");

  // An id and a title suffice for an index entry but not for a conversation; the missing time is
  // noticed at the closing brace, column 24.
  write_file(default_history(app) / "bad.json", R"({"id":"bad","title":"T"})");
  EXPECT_EQ(load_conversation(app, "bad").error(),
            "missing field `updated_at` at line 1 column 24");
  write_file(default_history(app) / "bin.json", "\xff");
  EXPECT_EQ(load_conversation(app, "bin").error(), "stream did not contain valid UTF-8");
  // The unknown key is dropped on reading and project_id is filled in as null.
  write_file(default_history(app) / "extra.json",
             R"({"id":"extra","title":"T","updated_at":"u","messages":[],"more":1})");
  EXPECT_EQ(json::write_record_compact(*load_conversation(app, "extra")),
            R"({"id":"extra","title":"T","updated_at":"u","messages":[],"project_id":null})");
}

TEST(ConversationStore, AnIdThatWouldNameTheIndexIsRefused) {
  TestApp app;
  ASSERT_TRUE(save_conversation(app, make_conversation("a", "t")));
  const std::string index = read_file(default_history(app) / "index.json");
  // The check has to follow the dropping of characters, since "in.dex" and "Index!" become the
  // reserved name only then. It also has to ignore case, because on a file system that does so
  // INDEX.json and index.json are one file.
  for (const std::string id : {"index", "in.dex", "INDEX", "Index!"}) {
    EXPECT_EQ(save_conversation(app, make_conversation(id, "t")).error(), "invalid id") << id;
    EXPECT_EQ(load_conversation(app, id).error(), "invalid id") << id;
    EXPECT_EQ(delete_conversation(app, id).error(), "invalid id") << id;
  }
  // The refused saves and deletes left the index byte for byte as it was.
  EXPECT_EQ(read_file(default_history(app) / "index.json"), index);
  EXPECT_EQ(listed_ids(app), std::vector<std::string>{"a"});
  // Ids that merely contain the word are ordinary ones.
  EXPECT_TRUE(save_conversation(app, make_conversation("index2", "t")));
}

TEST(ConversationStore, DeletingRemovesCompactionAssetsEntryAndFileOfThatConversationOnly) {
  TestApp app;
  // The ids are chosen so that one begins the other: assets of "a-b" start with "a-" as well, so
  // removing by that prefix alone would take the wrong conversation's image.
  ASSERT_TRUE(save_conversation(app, make_conversation("a", "1", data_url_of_size(9000, 'a'))));
  ASSERT_TRUE(save_conversation(app, make_conversation("a-b", "2", data_url_of_size(9000, 'b'))));
  const fs::path history = default_history(app);
  // A file that starts like an asset of "a" but does not end in a hash, and so has to survive the
  // deletion.
  write_file(history / "assets" / "a-notes.txt", "mine");
  const fs::path compaction = compaction_path(app, "a").value();
  write_file(compaction, "{}");

  ASSERT_TRUE(delete_conversation(app, "a"));

  EXPECT_FALSE(fs::exists(compaction));
  EXPECT_EQ(entry_names(history), (std::vector<std::string>{"a-b.json", "assets", "index.json"}));
  const std::vector<std::string> assets = entry_names(history / "assets");
  // Asserted because the two names are read by position next. They come sorted, with "a-b-" ahead
  // of "a-n".
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].rfind("a-b-", 0), 0u);
  EXPECT_EQ(assets[1], "a-notes.txt");
  // The expected entry is built without the image, which makes no difference, since an index entry
  // carries no messages.
  EXPECT_EQ(read_file(history / "index.json"),
            "[" + json::write_record_compact(meta_of(make_conversation("a-b", "2"))) + "]");
  EXPECT_TRUE(load_conversation(app, "a-b")->messages[0]["attachments"][0]["dataUrl"] ==
              data_url_of_size(9000, 'b'));
}

TEST(ConversationStore, DeletingWhatIsGoneOrCannotBeNamed) {
  TestApp app;
  // Deleting a conversation that was never stored counts as done, so a repeated delete does no
  // harm.
  EXPECT_TRUE(delete_conversation(app, "never"));
  ASSERT_TRUE(save_conversation(app, make_conversation("x", "t", data_url_of_size(9000))));
  // An id that names no file is different from a missing file: it is an error, and nothing stored
  // is touched.
  EXPECT_EQ(delete_conversation(app, "!!").error(), "invalid id");
  EXPECT_TRUE(fs::exists(default_history(app) / "x.json"));

  // The file is gone already: compaction, assets and index entry still go.
  const fs::path compaction = compaction_path(app, "x").value();
  write_file(compaction, "{}");
  // With the conversation file gone, a delete that stopped at the missing file would leave the
  // compaction file, the image and the entry behind.
  fs::remove(default_history(app) / "x.json");
  EXPECT_TRUE(delete_conversation(app, "x"));
  EXPECT_FALSE(fs::exists(compaction));
  EXPECT_EQ(entry_names(default_history(app) / "assets"), std::vector<std::string>{});
  // The last entry going leaves an empty list in place; the index file itself is not removed.
  EXPECT_EQ(read_file(default_history(app) / "index.json"), "[]");
}

TEST(ConversationStore, OverlappingSavesKeepEveryEntryAndWholeFiles) {
  TestApp app;
  constexpr int kThreads = 12;
  std::vector<std::thread> savers;
  for (int i = 0; i < kThreads; ++i) {
    // The counter is captured by value because the loop goes on changing it; app may be captured
    // by reference, as all threads are joined before it goes out of scope.
    savers.emplace_back([&app, i] {
      for (int round = 0; round < 3; ++round) {
        Conversation own = make_conversation("c" + std::to_string(i), std::to_string(round));
        EXPECT_TRUE(save_conversation(app, own));
        // Everyone also saves one shared conversation, as the page does twice per turn.
        Conversation shared = make_conversation("shared", std::to_string(i));
        // The length is tied to updated_at so that a file mixed from two saves can be recognised:
        // thread 4 writes time "4" and 5000 characters.
        shared.messages.push_back({{"text", std::string(1000 * (i + 1), 'z')}});
        EXPECT_TRUE(save_conversation(app, shared));
      }
    });
  }
  for (std::thread& saver : savers) {
    saver.join();
  }
  // Read the index as written, before a listing could repair it.
  Result<std::vector<ConversationMeta>> index = json::read_text<std::vector<ConversationMeta>>(
      read_file(default_history(app) / "index.json"));
  ASSERT_TRUE(index);
  // Twelve conversations of the threads' own and the shared one make 13. A save that read the
  // index before another save had written it would lose an entry, and repeated rounds must not add
  // duplicates.
  EXPECT_EQ(index->size(), static_cast<std::size_t>(kThreads + 1));
  Result<Conversation> shared = load_conversation(app, "shared");
  ASSERT_TRUE(shared) << shared.error();
  // Any thread may have saved last, so the expected length is worked out from the time found in
  // the file: "4" requires 1000 * (4 + 1) = 5000 characters.
  EXPECT_EQ(shared->messages[1]["text"].get<std::string>().size(),
            1000 * (std::stoul(shared->updated_at) + 1));
}

TEST(ConversationStore, AnIndexChangedBehindTheStoreIsReadAfresh) {
  TestApp app;
  ASSERT_TRUE(save_conversation(app, make_conversation("a", "1")));
  ASSERT_TRUE(save_conversation(app, make_conversation("b", "2")));
  const fs::path index = default_history(app) / "index.json";
  // Replaces the index behind the store's back with one that lacks a, although a.json is still
  // there.
  write_file(index, "[" + entry_of("b", "2") + "]");
  ASSERT_TRUE(save_conversation(app, make_conversation("c", "3")));
  // The save builds on what the file holds now: b stays, c is appended, and a is not brought back
  // from memory. Looking for unlisted files is left to the listing.
  EXPECT_EQ(read_file(index), "[" + entry_of("b", "2") + "," +
                                  json::write_record_compact(meta_of(make_conversation("c", "3"))) +
                                  "]");
  fs::remove(index);
  ASSERT_TRUE(save_conversation(app, make_conversation("d", "4")));
  // With no index on disk a save starts a new one holding just its own entry, even though three
  // other conversations exist.
  EXPECT_EQ(read_file(index),
            "[" + json::write_record_compact(meta_of(make_conversation("d", "4"))) + "]");
  // The listing then finds the files of c, b and a again, so an index that was lost or shortened
  // costs no conversation.
  EXPECT_EQ(listed_ids(app), (std::vector<std::string>{"d", "c", "b", "a"}));
}

TEST(ConversationStore, AFailedAssetOrFileWriteLeavesTheStoredConversationAndIndexAlone) {
  TestApp app;
  ASSERT_TRUE(save_conversation(app, make_conversation("c", "1")));
  const fs::path history = default_history(app);
  const std::string file = read_file(history / "c.json");
  const std::string index = read_file(history / "index.json");

  // A plain file takes the place of the assets folder, so the image of the next save cannot be
  // stored.
  write_file(history / "assets", "not a folder");
  const Result<bool> blocked =
      save_conversation(app, make_conversation("c", "2", data_url_of_size(9000)));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
  // The file still holds the first version. Assets have to be written before the conversation, or
  // it could refer to an image that does not exist.
  EXPECT_EQ(read_file(history / "c.json"), file);
  EXPECT_EQ(read_file(history / "index.json"), index);

  // A folder under the conversation's file name makes that write fail. The conversation has no
  // long image, so the blocked assets path plays no part here.
  fs::create_directories(history / "d.json");
  const Result<bool> unwritable = save_conversation(app, make_conversation("d", "3"));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "Is a directory (os error 21)");
  // The index is changed after the conversation file has been written, so a failed save leaves no
  // entry for d.
  EXPECT_EQ(read_file(history / "index.json"), index);
}

TEST(ConversationStore, FnvHashOfKnownTexts) {
  // These are published FNV-1a test values. Asset names are built from the hash, so a changed
  // result would store an image again under a second name when its conversation is next saved.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(asset_name("id", ""), "id-cbf29ce484222325");
}

} // namespace
} // namespace quenbrix
