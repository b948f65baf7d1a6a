#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/atomic_write.h"
#include "storage/safe_id.h"
#include "support/test_app.h"

namespace quenbrix {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(SafeId, KeepsOnlyAsciiLettersDigitsUnderscoreAndHyphen) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Abc_09-xyz", "Abc_09-xyz"}, {"../../x", "x"},   {"a.b", "ab"},
      {" spaced ", "spaced"},       {"Ünïcode", "ncode"}, {"a\\b/c:d", "abcd"},
      {"日本-1", "-1"},
  };
  for (const auto& [id, expected] : cases) {
    Result<std::string> safe = safe_id(id);
    ASSERT_TRUE(safe.ok()) << id;
    EXPECT_EQ(*safe, expected) << id;
  }
}

TEST(SafeId, NothingLeftIsAnInvalidId) {
  for (const std::string id : {"", "...", "é", "/ /"}) {
    EXPECT_EQ(safe_id(id).error(), "invalid id") << id;
  }
}

TEST(TemporarySibling, ReplacesTheLastExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/settings.json", "/d/settings.tmp"},
      {"/d/a.b.json", "/d/a.b.tmp"},
      {"/d/conv-1a2b", "/d/conv-1a2b.tmp"},
      {"/d/.x", "/d/.x.tmp"},
      {"/d/usage.json", "/d/usage.tmp"},
  };
  for (const auto& [target, sibling] : cases) {
    EXPECT_EQ(temporary_sibling(target).string(), sibling);
  }
}

TEST(WriteAtomic, ReplacesTheFileAndLeavesNoSibling) {
  TempDir dir;
  const auto target = dir.path() / "settings.json";
  write_file(target, "old");
  ASSERT_TRUE(write_atomic(target, "new content").ok());
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.tmp"));
}

TEST(WriteAtomic, FailedRenameLeavesTargetAndKeepsTheNewContentInTheSibling) {
  TempDir dir;
  const auto target = dir.path() / "settings.json";
  std::filesystem::create_directories(target / "inside");
  Status written = write_atomic(target, "new");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("os error"), std::string::npos) << written.error();
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  EXPECT_EQ(read_file(dir.path() / "settings.tmp"), "new");
}

TEST(WriteAtomic, MissingFolderFailsWithTheSystemText) {
  TempDir dir;
  EXPECT_EQ(write_atomic(dir.path() / "no" / "x.json", "x").error(),
            "No such file or directory (os error 2)");
}

TEST(WriteAtomic, ConcurrentWritersAndReadersNeverSeeAMix) {
  TempDir dir;
  const auto target = dir.path() / "store.json";
  const std::string a(200000, 'a');
  const std::string b(100000, 'b');
  ASSERT_TRUE(write_atomic(target, a).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string seen = read_file(target);
      if (seen != a && seen != b) {
        ++bad_reads;
      }
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!write_atomic(target, (t + i) % 2 ? a : b).ok()) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_reads, 0);
}

TEST(WriteAtomic, TwoTargetsSharingOneSiblingDoNotCorruptEachOther) {
  TempDir dir;
  const auto json_target = dir.path() / "a.json";
  const auto text_target = dir.path() / "a.txt";
  const std::string left(300000, 'l');
  const std::string right(300000, 'r');
  std::thread one([&] {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(write_atomic(json_target, left).ok());
    }
  });
  std::thread two([&] {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(write_atomic(text_target, right).ok());
    }
  });
  one.join();
  two.join();
  EXPECT_EQ(read_file(json_target), left);
  EXPECT_EQ(read_file(text_target), right);
}

} // namespace
} // namespace quenbrix
