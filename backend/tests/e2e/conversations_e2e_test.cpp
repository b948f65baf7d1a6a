// Saved conversations in the real program: images moved to asset files and restored byte
// for byte, the listing, a restart, and a deletion that takes the conversation's files
// with it and leaves the others' alone.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "app_test.h"

namespace quenbrix::e2e {
namespace {

// Compared as a whole string, so wording and case must match exactly. Both a deleted conversation
// and one that was never saved have to fail with this text.
const char* const kNotFound = "No such file or directory (os error 2)";
// Longer data URLs than this go to asset files.
constexpr std::size_t kInlineLimit = 8192;

// A PNG data URL of exactly `length` bytes, its base64 text made from `seed`.
std::string data_url(std::size_t length, unsigned seed) {
  // The 64 digits match the `% 64` below, so each index is in range. The prefix is 33 characters
  // long, so a smaller `length` still returns all 33.
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string url = "data:image/png;base64,iVBORw0KGgo";
  // The generator's sequence is fixed by the C++ standard, so one seed gives the same text on each
  // run, and the different seeds used below give different images.
  std::mt19937 random(seed);
  while (url.size() < length) {
    url += kDigits[random() % 64];
  }
  return url;
}

// The names in a folder, without their paths. A missing folder gives an empty set instead of an
// exception, and an error midway ends the loop with the names read so far.
std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// Counts occurrences, overlapping ones included, because the search resumes one character after
// each hit: "aa" is found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class ConversationsTest : public AppTest {
protected:
  // Lets the tests look at the files on disk directly, apart from what the program's own commands
  // report.
  fs::path history() const { return profile_.data_dir() / "conversations"; }
};

TEST_F(ConversationsTest, ImagesComeBackExactlyAndDeletingTakesTheConversationsFiles) {
  start();
  EXPECT_EQ(call("list_conversations"), Json::array());

  // 8193 and 8192 bytes sit on either side of the limit, so an off-by-one in the comparison shows
  // up: the first must move to a file and the second must stay inline.
  const std::string photo = data_url(kInlineLimit + 1, 1);
  const std::string small = data_url(kInlineLimit, 2);
  const std::string generated = data_url(300 * 1024, 3);
  // This id contains hyphens itself, so an asset's owner is recognised by the whole id plus a
  // hyphen, not by the text before the first hyphen.
  const std::string id = "3c9e6f00-aaaa-4bbb-8ccc-0123456789ab";
  const Json moons{
      {"id", id},
      {"title", "Moons of Mars"},
      {"updated_at", "2026-12-16T10:00:00.000Z"},
      {"project_id", "6f1c2a9e-3b7d-4e8a-9c0f-1a2b3c4d5e6f"},
      {"messages",
       Json::array(
           {{{"role", "user"},
             {"text", "What is in these pictures?"},
             {"attachments",
              Json::array({{{"kind", "image"}, {"name", "mars.png"}, {"dataUrl", photo}},
                           {{"kind", "image"}, {"name", "small.png"}, {"dataUrl", small}}})}},
            {{"role", "assistant"},
             {"text", "Phobos, and a drawing of it."},
             {"image", generated},
             {"model", "Black Forest Labs · flux-pro-1.1"},
             {"tokens", 1234}},
            {{"role", "user"},
             {"text", "The first one again"},
             {"attachments",
              Json::array(
                  {{{"kind", "image"}, {"name", "mars-again.png"}, {"dataUrl", photo}}})}}})}};
  const std::string other_id = "mj1q7w2x8k4z0pa";
  // Saved without a `project_id`, which the listing and the loaded copy must both give as null.
  // Its 20000-byte image is over the limit, so the shared assets folder also holds a file that is
  // not the first conversation's.
  const Json other{
      {"id", other_id},
      {"title", "Another chat"},
      {"updated_at", "2026-12-16T11:30:00.000Z"},
      {"messages",
       Json::array({{{"role", "assistant"}, {"text", ""}, {"image", data_url(20000, 4)}}})}};
  EXPECT_EQ(call("save_conversation", {{"conversation", moons}}), true);
  EXPECT_EQ(call("save_conversation", {{"conversation", other}}), true);

  // The long images of the conversation went to two asset files, the same one twice being
  // stored once; the 8192-byte one stayed in the conversation's file.
  std::set<std::string> assets;
  for (const std::string& name : files_in(history() / "assets")) {
    if (name.rfind(id + "-", 0) == 0) {
      assets.insert(name);
      // The 17 characters after the id are a hyphen and 16 lowercase hexadecimal digits, with no
      // extension: 36 + 17 = 53 for this id.
      EXPECT_EQ(name.size(), id.size() + 17) << name;
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef", id.size() + 1), std::string::npos)
          << name;
    }
  }
  // The number of files is checked before their contents, because the set of contents below would
  // hide two files with equal text.
  ASSERT_EQ(assets.size(), 2u);
  std::set<std::string> asset_contents;
  for (const std::string& name : assets) {
    asset_contents.insert(read_file_text(history() / "assets" / name));
  }
  // An asset file holds the complete data URL as text, its "data:image/png;base64," start
  // included, not the decoded picture.
  EXPECT_EQ(asset_contents, (std::set<std::string>{photo, generated}));
  const std::string stored = read_file_text(history() / (id + ".json"));
  // Three references to two files: the photo is attached in two messages and the generated image
  // appears once. The leading quote in the pattern ensures that the reference starts the JSON
  // string.
  EXPECT_EQ(count_of(stored, "\"asset://" + id + "-"), 3u);
  EXPECT_EQ(stored.find(photo), std::string::npos);
  EXPECT_EQ(stored.find(generated), std::string::npos);
  EXPECT_NE(stored.find(small), std::string::npos);

  // The conversation with the later `updated_at` comes first, 11:30 before 10:00. Entries carry
  // only these four fields, without messages.
  const Json listed = Json::array({{{"id", other_id},
                                    {"title", "Another chat"},
                                    {"updated_at", "2026-12-16T11:30:00.000Z"},
                                    {"project_id", nullptr}},
                                   {{"id", id},
                                    {"title", "Moons of Mars"},
                                    {"updated_at", "2026-12-16T10:00:00.000Z"},
                                    {"project_id", moons["project_id"]}}});
  EXPECT_EQ(call("list_conversations"), listed);
  // Comparing the whole object also covers the fields around the images, such as `model` and
  // `tokens`, and shows that no asset reference is left in the answer.
  EXPECT_EQ(call("load_conversation", {{"id", id}}), moons);

  restart();
  EXPECT_EQ(call("list_conversations"), listed);
  EXPECT_EQ(call("load_conversation", {{"id", id}}), moons);

  // A summary of the conversation's beginning, as a long chat leaves one.
  fs::create_directories(profile_.data_dir() / "compactions");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the deletion is asked for.
  std::ofstream(profile_.data_dir() / "compactions" / (id + ".json"))
      << R"({"summary":"Earlier: Mars.","through":2})";
  EXPECT_EQ(call("delete_conversation", {{"id", id}}), nullptr);
  // `listed[0]` is the other conversation, whose entry must be unchanged.
  EXPECT_EQ(call("list_conversations"), Json::array({listed[0]}));
  EXPECT_FALSE(fs::exists(history() / (id + ".json")));
  EXPECT_FALSE(fs::exists(profile_.data_dir() / "compactions" / (id + ".json")));
  for (const std::string& name : files_in(history() / "assets")) {
    EXPECT_NE(name.rfind(id, 0), 0u) << name << " outlived its conversation";
  }
  // The one file left is the other conversation's 20000-byte image.
  EXPECT_EQ(files_in(history() / "assets").size(), 1u) << "the other conversation's image stays";
  EXPECT_EQ(read_file_text(history() / "index.json").find(id), std::string::npos);
  EXPECT_EQ(failure_of("load_conversation", {{"id", id}}), kNotFound);
  // The expected value differs from what was saved in one place: the absent `project_id` comes
  // back as an explicit null.
  Json other_loaded = other;
  other_loaded["project_id"] = nullptr;
  EXPECT_EQ(call("load_conversation", {{"id", other_id}}), other_loaded);
  EXPECT_EQ(call("delete_conversation", {{"id", id}}), nullptr) << "already gone is no error";
}

TEST_F(ConversationsTest, WithHistorySwitchedOffNothingIsSaved) {
  start();
  call("set_history_settings", {{"settings", {{"save_history", false}, {"dir", ""}}}});
  const Json chat{{"id", "mk0off0saving"},
                  {"title", "Not kept"},
                  {"updated_at", "2026-12-16T12:00:00.000Z"},
                  {"messages", Json::array({{{"role", "user"}, {"text", "hello"}}})}};
  // Saving with history off is not an error: the call succeeds and answers false, where a stored
  // conversation gives true.
  EXPECT_EQ(call("save_conversation", {{"conversation", chat}}), false);
  EXPECT_FALSE(fs::exists(history() / "mk0off0saving.json"));
  EXPECT_EQ(call("list_conversations"), Json::array());
  EXPECT_EQ(failure_of("load_conversation", {{"id", "mk0off0saving"}}), kNotFound);
}

} // namespace
} // namespace quenbrix::e2e
