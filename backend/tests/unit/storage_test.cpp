#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/atomic_write.h"
#include "storage/safe_id.h"
#include "storage/text_file.h"
#include "support/fifo_guard.h"
#include "support/sync_recorder.h"
#include "support/test_app.h"

namespace quenbrix {
namespace {

namespace fs = std::filesystem;
using testing::failure_of;
using testing::finishes_within;
using testing::kBlockingLimit;
using testing::make_fifo;
using testing::read_file;
using testing::SyncRecorder;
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

TEST(WriteAtomic, FlushesTheNewFileBeforeTheRenameAndTheFolderAfterIt) {
  TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  const fs::path target = folder / "settings.json";
  write_file(target, "old");
  // What was flushed, with what the target held at that moment.
  std::vector<std::pair<fs::path, std::string>> flushed;
  {
    SyncRecorder recorder(
        [&](const fs::path& path) { flushed.emplace_back(path, read_file(target)); });
    ASSERT_TRUE(write_atomic(target, "new"));
  }
  const std::vector<std::pair<fs::path, std::string>> expected = {{folder / "settings.tmp", "old"},
                                                                  {folder, "new"}};
  EXPECT_EQ(flushed, expected);
}

TEST(WriteAtomic, AFailedFlushIsReportedAndLeavesTheTargetAlone) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  write_file(target, "old");
  SyncRecorder recorder([](const fs::path&) {});
  recorder.fail_next(EIO);
  EXPECT_EQ(failure_of(write_atomic(target, "new")), "Input/output error (os error 5)");
  EXPECT_EQ(read_file(target), "old");
}

TEST(WriteAtomic, AFolderFlushThatFailsAfterTheRenameIsNoFailure) {
  TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  const fs::path target = folder / "settings.json";
  write_file(target, "old");
  SyncRecorder recorder([](const fs::path&) {});
  recorder.fail_next_of(folder, EIO);
  // The target holds the new content: telling the caller it failed would be untrue.
  EXPECT_EQ(failure_of(write_atomic(target, "new")), "<ok>");
  EXPECT_EQ(read_file(target), "new");
}

TEST(WriteAtomic, ATemporarySiblingThatIsNoFileIsReplacedWithoutBlocking) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  make_fifo(dir.path() / "settings.tmp");
  EXPECT_TRUE(finishes_within(kBlockingLimit, {dir.path() / "settings.tmp"},
                              [&] { EXPECT_TRUE(write_atomic(target, "new")); }));
  ASSERT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
  EXPECT_EQ(read_file(target), "new");

  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "usage.tmp");
  ASSERT_TRUE(write_atomic(dir.path() / "usage.json", "usage"));
  EXPECT_EQ(read_file(dir.path() / "usage.json"), "usage");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

struct ReadCase {
  std::string name;
  std::function<fs::path(const fs::path& folder)> make;
  std::string expected; // the content, or the failure text with {path} for the path read
};

TEST(ReadFileBytes, ReadsRegularFilesOnlyAndNeverBlocks) {
  const std::vector<ReadCase> cases = {
      {"regular file",
       [](const fs::path& f) {
         write_file(f / "a.json", "content");
         return f / "a.json";
       },
       "content"},
      {"link to a regular file",
       [](const fs::path& f) {
         write_file(f / "a.json", "linked");
         fs::create_symlink(f / "a.json", f / "b.json");
         return f / "b.json";
       },
       "linked"},
      {"missing file", [](const fs::path& f) { return f / "none.json"; },
       "No such file or directory (os error 2)"},
      {"folder",
       [](const fs::path& f) {
         fs::create_directory(f / "d.json");
         return f / "d.json";
       },
       "Is a directory (os error 21)"},
      {"pipe",
       [](const fs::path& f) {
         make_fifo(f / "p.json");
         return f / "p.json";
       },
       "{path} is not a regular file"},
      {"link to a pipe",
       [](const fs::path& f) {
         make_fifo(f / "p.json");
         fs::create_symlink(f / "p.json", f / "l.json");
         return f / "l.json";
       },
       "{path} is not a regular file"},
      {"device", [](const fs::path&) { return fs::path("/dev/null"); },
       "{path} is not a regular file"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = c.make(dir.path());
    std::string expected = c.expected;
    if (const std::size_t at = expected.find("{path}"); at != std::string::npos) {
      expected.replace(at, 6, path.string());
    }
    std::string seen = "<blocked>";
    EXPECT_TRUE(finishes_within(kBlockingLimit, {path}, [&] {
      Result<std::string> bytes = read_file_bytes(path);
      seen = bytes ? *bytes : bytes.error();
    }));
    EXPECT_EQ(seen, expected);
  }
}

} // namespace
} // namespace quenbrix
