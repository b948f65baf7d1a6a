/*
 * Runs the save_image command over a table of data URLs and target paths, and checks both its
 * answer and what is left on disk. Each case first sets up its target through prepare, then sends
 * the URL and path through a command harness. The table pins the order of work: the text after the
 * first comma is decoded completely before the target is opened, so a decoding failure leaves an
 * old file's bytes as they were.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "support/command_harness.h"

namespace quenbrix {
namespace {

using testing::Answer;
using testing::CommandHarness;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

constexpr const char* kOldBytes = "old picture bytes";

// What stands at the chosen path before the call.
enum class Target { nothing, old_file, missing_folder, folder, fifo };

struct SaveCase {
  std::string label;
  std::string data_url;
  Target target;
  // The command's failure text, or none when it succeeds.
  std::optional<std::string> failure;
  // The file's bytes afterwards; none when no file may be there.
  std::optional<std::string> bytes;
};

// Builds the state a case names and returns the path to hand to the command. For nothing and
// missing_folder it creates nothing, so these cases rely on a root that holds no picture.png and
// no not-there folder yet.
fs::path prepare(const fs::path& folder, Target target) {
  switch (target) {
  case Target::nothing:
    return folder / "picture.png";
  case Target::old_file:
    write_file(folder / "picture.png", kOldBytes);
    return folder / "picture.png";
  case Target::missing_folder:
    return folder / "not-there" / "picture.png";
  case Target::folder:
    fs::create_directories(folder / "a-folder");
    return folder / "a-folder";
  // A pipe without a reader gives error 6 only when it is opened for writing without blocking. A
  // blocking open would wait for a reader, and the test would hang.
  case Target::fifo:
    EXPECT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    return folder / "pipe";
  }
  return {};
}

TEST(SaveImage, DecodesStrictlyBeforeWritingAndWordsEveryFailure) {
  const std::string decode = "Could not decode the image: ";
  const std::string save = "Could not save the image: ";
  // UE5H decodes to the three bytes PNG. Offsets count from the character after the first comma,
  // so in U,5H the second comma (code 44) is at offset 1. In UF== the F has the value 5, whose low
  // four bits fall outside the single decoded byte and are not zero, so the text is refused.
  const std::vector<SaveCase> cases = {
      {"two bytes after any label", "x,/wA=", Target::nothing, std::nullopt,
       std::string("\xFF\x00", 2)},
      {"an old file is truncated", "data:image/png;base64,UE5H", Target::old_file, std::nullopt,
       "PNG"},
      {"nothing after the comma", ",", Target::old_file, std::nullopt, ""},
      {"no comma", "data:image/png;base64 UE5H", Target::old_file, "Not a data URL", kOldBytes},
      {"a wrong first symbol", "data:image/png;base64,!UE5H", Target::nothing,
       decode + "Invalid symbol 33, offset 0.", std::nullopt},
      {"offsets count after the first comma", "data:,U,5H", Target::old_file,
       decode + "Invalid symbol 44, offset 1.", kOldBytes},
      {"white space", "data:,UE5H\n", Target::nothing, decode + "Invalid symbol 10, offset 4.",
       std::nullopt},
      {"one symbol too many", "data:,UE5HU", Target::nothing, decode + "Invalid input length: 5",
       std::nullopt},
      {"padding left out", "data:,UE4", Target::old_file, decode + "Invalid padding", kOldBytes},
      {"unused bits set", "data:,UF==", Target::nothing,
       decode + "Invalid last symbol 70, offset 1.", std::nullopt},
      {"the URL-safe alphabet", "data:,-_8=", Target::nothing,
       decode + "Invalid symbol 45, offset 0.", std::nullopt},
      {"a missing folder is not made", "data:,UE5H", Target::missing_folder,
       save + "No such file or directory (os error 2)", std::nullopt},
      {"a folder", "data:,UE5H", Target::folder, save + "Is a directory (os error 21)",
       std::nullopt},
      {"a pipe nobody reads", "data:,UE5H", Target::fifo,
       save + "No such device or address (os error 6)", std::nullopt},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new harness for each case, because a picture.png left by an earlier case would break the
    // checks that no file exists.
    CommandHarness harness;
    const fs::path path = prepare(harness.app->root(), c.target);
    const Answer answer =
        harness.call("save_image", {{"dataUrl", c.data_url}, {"path", path.string()}});
    ASSERT_TRUE(answer.handled);
    if (c.failure) {
      EXPECT_EQ(answer.failure(), *c.failure);
    } else {
      ASSERT_TRUE(answer.resolved) << answer.failure();
      EXPECT_EQ(answer.compact(), "null");
    }
    if (c.bytes) {
      // The bytes are compared after failures too, which is how a case shows that a refused image
      // did not truncate the old file.
      EXPECT_EQ(read_file(path), *c.bytes);
    } else if (c.target != Target::folder && c.target != Target::fifo) {
      // The folder and the pipe were made by prepare and still exist, so absence can only be
      // checked for the other targets.
      EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(harness.app->root() / "not-there"));
  }
}

} // namespace
} // namespace quenbrix
