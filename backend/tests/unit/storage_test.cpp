/*
 * Checks the storage helpers against real folders: safe_id reduces an id to characters fit for a
 * file name, write_atomic replaces a file in one step, and read_file_bytes reads regular files
 * without ever waiting on a pipe. A write goes to a temporary file beside the target, flushes it,
 * renames it over the target and then flushes the folder. SyncRecorder watches those flushes or
 * makes them fail, and the folder listing afterwards shows whether a temporary file was left
 * behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "storage/atomic_write.h"
#include "storage/safe_id.h"
#include "storage/text_file.h"
#include "support/conversation_fixture.h"
#include "support/fifo_guard.h"
#include "support/sync_recorder.h"
#include "support/test_app.h"
#include "text/unicode_text.h"

namespace quenbrix {
namespace {

namespace fs = std::filesystem;
using testing::entry_names;
using testing::failure_of;
using testing::finishes_within;
using testing::kBlockingLimit;
using testing::make_fifo;
using testing::read_file;
using testing::SyncRecorder;
using testing::TempDir;
using testing::write_file;

TEST(SafeId, KeepsOnlyAsciiLettersDigitsUnderscoreAndHyphen) {
  // Other characters are dropped, not replaced: "../../x" loses its dots and slashes and can no
  // longer lead out of a folder. A letter such as "Ü" goes with all its bytes. Two ids can
  // therefore end up the same, as "a.b" and "ab" would.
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
  // An empty result would make a file name with no id in it, so it is a failure and not an empty
  // string.
  for (const std::string id : {"", "...", "é", "/ /"}) {
    EXPECT_EQ(safe_id(id).error(), "invalid id") << id;
  }
}

// What stands at a path: the content of a file, the target of a link, a pipe, or nothing.
std::string state_of(const fs::path& path) {
  // Looks at the link itself and not at what it points to, so a link with no target still shows
  // up. A pipe is told apart before anything is read, because reading one could block.
  const fs::file_status status = fs::symlink_status(path);
  if (fs::is_symlink(status)) {
    return "link to " + fs::read_symlink(path).string();
  }
  if (fs::is_fifo(status)) {
    return "pipe";
  }
  return fs::is_regular_file(status) ? "file " + read_file(path) : "missing";
}

// The form of the temporary file a save of `target_name` goes through.
bool is_temporary_file_of(const fs::path& path, const std::string& target_name) {
  // A dot, six letters or digits and ".tmp": 11 bytes after the target's name.
  static const std::regex random_part(R"(\.[A-Za-z0-9]{6}\.tmp)");
  const std::string name = path.filename().string();
  return name.starts_with(target_name) &&
         std::regex_match(name.substr(target_name.size()), random_part);
}

TEST(WriteAtomic, ReplacesTheFileAndLeavesNothingElse) {
  TempDir dir;
  const auto target = dir.path() / "settings.json";
  write_file(target, "old");
  ASSERT_TRUE(write_atomic(target, "new content").ok());
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteAtomic, FailuresLeaveTheTargetAndRemoveTheirTemporaryFile) {
  TempDir dir;
  const auto target = dir.path() / "settings.json";
  // A folder that is not empty stands where the file should go, so the final rename cannot succeed
  // and the temporary file has to be cleaned up.
  std::filesystem::create_directories(target / "inside");
  Status written = write_atomic(target, "new");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"settings.json"});
}

// A folder the user chose may hold files under any name, the names of earlier versions'
// temporary files included.
TEST(WriteAtomic, FilesNamedLikeTemporaryFilesStayAsTheyAre) {
  TempDir dir;
  const fs::path folder = dir.path();
  write_file(folder / "index.tmp", "the user's index.tmp");
  write_file(folder / "a-0123456789abcdef.tmp", "the user's asset copy");
  // The link has no target. Writing through it would create "elsewhere", which the end of the test
  // rules out.
  fs::create_symlink(folder / "elsewhere", folder / "usage.tmp");
  make_fifo(folder / "settings.tmp");
  fs::create_directory(folder / "c1.tmp");
  const std::vector<fs::path> users = {folder / "index.tmp", folder / "a-0123456789abcdef.tmp",
                                       folder / "usage.tmp", folder / "settings.tmp",
                                       folder / "c1.tmp"};
  std::map<fs::path, std::string> before;
  for (const fs::path& path : users) {
    before[path] = state_of(path);
  }

  // Opening the pipe to write would wait for a reader that never comes, hence the time limit.
  EXPECT_TRUE(finishes_within(kBlockingLimit, {folder / "settings.tmp"}, [&] {
    for (const std::string name :
         {"index.json", "a-0123456789abcdef", "usage.json", "settings.json", "c1.json"}) {
      EXPECT_EQ(failure_of(write_atomic(folder / name, "new " + name)), "<ok>") << name;
      EXPECT_EQ(read_file(folder / name), "new " + name) << name;
    }
  }));
  for (const fs::path& path : users) {
    EXPECT_EQ(state_of(path), before[path]) << path;
  }
  EXPECT_FALSE(fs::exists(folder / "elsewhere"));
  // The five entries of the user and the five files written; a temporary file left behind would be
  // an eleventh.
  EXPECT_EQ(entry_names(folder).size(), 10u);
}

TEST(WriteAtomic, MissingFolderFailsWithTheSystemText) {
  TempDir dir;
  EXPECT_EQ(write_atomic(dir.path() / "no" / "x.json", "x").error(),
            "No such file or directory (os error 2)");
}

TEST(WriteAtomic, ConcurrentWritersAndReadersNeverSeeAMix) {
  TempDir dir;
  const auto target = dir.path() / "store.json";
  // The two contents differ in letter and length, so a cut-off or mixed read equals neither of
  // them.
  const std::string a(200000, 'a');
  const std::string b(100000, 'b');
  // The target must exist before the reader starts, or its first reads would count as bad.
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
        // Neighbouring writers are out of step: in round 0, writers 0 and 2 write `b` while 1 and
        // 3 write `a`, and in the next round they swap.
        if (!write_atomic(target, (t + i) % 2 ? a : b).ok()) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  // Set only after the writers are joined, so the reader stays at work through all 200 writes.
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_reads, 0);
}

TEST(WriteAtomic, TwoTargetsSharingOneSiblingDoNotCorruptEachOther) {
  TempDir dir;
  // Both names have the stem "a", so a temporary name made by swapping the extension would be the
  // same for the two writers.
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

TEST(WriteAtomic, FlushesANewFileOfItsOwnBeforeTheRenameAndTheFolderAfterIt) {
  TempDir dir;
  // Resolved first, so that a link in the path of the temporary folder cannot make the recorded
  // paths differ from the expected ones.
  const fs::path folder = fs::canonical(dir.path());
  const fs::path target = folder / "settings.json";
  write_file(target, "old");
  // What was flushed, with what the target held at that moment.
  std::vector<std::pair<fs::path, std::string>> flushed;
  {
    // Reading the target inside the callback tells on which side of the rename a flush falls: old
    // content means before it, new content after it.
    SyncRecorder recorder(
        [&](const fs::path& path) { flushed.emplace_back(path, read_file(target)); });
    ASSERT_TRUE(write_atomic(target, "new"));
    ASSERT_TRUE(write_atomic(target, "newer"));
  }
  // Two writes with two flushes each: entries 0 and 2 are the temporary files, 1 and 3 the folder.
  ASSERT_EQ(flushed.size(), 4u);
  for (const std::size_t file : {0, 2}) {
    EXPECT_EQ(flushed[file].first.parent_path(), folder);
    EXPECT_TRUE(is_temporary_file_of(flushed[file].first, "settings.json")) << flushed[file].first;
  }
  // Two writers of one file never share a temporary name.
  EXPECT_NE(flushed[0].first, flushed[2].first);
  EXPECT_EQ(flushed[0].second, "old");
  EXPECT_EQ(flushed[1], std::make_pair(folder, std::string("new")));
  EXPECT_EQ(flushed[2].second, "new");
  EXPECT_EQ(flushed[3], std::make_pair(folder, std::string("newer")));
  EXPECT_EQ(entry_names(folder), std::vector<std::string>{"settings.json"});
}

TEST(WriteAtomic, ATargetWithTheLongestNameIsWrittenThroughAShortenedName) {
  TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  // 255 bytes, the longest name; the cut falls inside a two-byte character.
  std::string name = "a";
  for (int i = 0; i < 124; ++i) {
    name += "\xC3\xA9";
  }
  name += "b.json";
  // One byte for "a", 248 for the 124 accented letters and 6 for "b.json".
  ASSERT_EQ(name.size(), 255u);
  fs::path temporary;
  {
    SyncRecorder recorder([&](const fs::path& path) {
      // The first flush is that of the temporary file; the later one, of the folder, must not
      // overwrite it.
      if (temporary.empty()) {
        temporary = path;
      }
    });
    EXPECT_EQ(failure_of(write_atomic(folder / name, "x")), "<ok>");
  }
  EXPECT_EQ(read_file(folder / name), "x");
  const std::string temporary_name = temporary.filename().string();
  EXPECT_LE(temporary_name.size(), 255u) << temporary_name;
  EXPECT_TRUE(text::is_valid_utf8(temporary_name)) << temporary_name;
  // The 11-byte ending leaves 244 of the 255 bytes. Byte 244 is the first half of an accented
  // letter, so the cut moves back to 243: the "a" and 121 whole letters.
  EXPECT_TRUE(is_temporary_file_of(temporary, name.substr(0, 243))) << temporary_name;
  EXPECT_EQ(entry_names(folder), std::vector<std::string>{name});
}

TEST(WriteAtomic, AFailedFlushIsReportedAndLeavesTheTargetAlone) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  write_file(target, "old");
  SyncRecorder recorder([](const fs::path&) {});
  // The next flush is that of the temporary file, which comes before the rename, so the old
  // content must survive.
  recorder.fail_next(EIO);
  EXPECT_EQ(failure_of(write_atomic(target, "new")), "Input/output error (os error 5)");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteAtomic, AFolderFlushThatFailsAfterTheRenameIsNoFailure) {
  TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  const fs::path target = folder / "settings.json";
  write_file(target, "old");
  SyncRecorder recorder([](const fs::path&) {});
  // Aimed at the folder by its path, so the flush of the temporary file still succeeds and the
  // rename takes place.
  recorder.fail_next_of(folder, EIO);
  // The target holds the new content: telling the caller it failed would be untrue.
  EXPECT_EQ(failure_of(write_atomic(target, "new")), "<ok>");
  EXPECT_EQ(read_file(target), "new");
}

struct ReadCase {
  std::string name;
  // Sets up the case inside the given folder and returns the path to read.
  std::function<fs::path(const fs::path& folder)> make;
  std::string expected; // the content, or the failure text with {path} for the path read
};

TEST(ReadFileBytes, ReadsRegularFilesOnlyAndNeverBlocks) {
  // Links are followed, so what counts is the kind of file at the end of them. For a link to a
  // pipe, the failure text still names the link, the path that was asked for.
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
    // A new folder for each case, since several of them create the same names, such as "a.json"
    // and "p.json".
    TempDir dir;
    const fs::path path = c.make(dir.path());
    std::string expected = c.expected;
    if (const std::size_t at = expected.find("{path}"); at != std::string::npos) {
      // 6 is the length of "{path}".
      expected.replace(at, 6, path.string());
    }
    // Stays in place if the read never returns, so a blocked case shows up as such in the
    // comparison.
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
