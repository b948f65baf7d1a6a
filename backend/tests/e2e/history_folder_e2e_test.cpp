// The history folder in the real program: a folder the user chose keeps their own files as
// they were, a move that cannot be made whole changes nothing and says why (on the settings
// page too), saves that overlap a move land where the setting points, and the data folder is
// private from the first start.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sys/stat.h>

#include "app_test.h"
#include "page_helpers.h"
#include "support/unwritable_folder.h"
#include "x11_windows.h"

namespace quenbrix::e2e {
namespace {

// Follows links, and any failure of stat gives "missing", so a failed comparison shows a readable
// word rather than a number.
std::string mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return "missing";
  }
  char text[8];
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits. A
  // folder for its owner alone prints as "0700"; four digits and the closing zero fit the eight
  // bytes.
  std::snprintf(text, sizeof text, "%04o", info.st_mode & 07777);
  return text;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the text is flushed and the file closed when this statement
  // ends, before the program can look at it. A file already there is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// What stands at a path: the content of a file, the target of a link, or nothing.
std::string state_of(const fs::path& path) {
  std::error_code error;
  // Looks at the link itself. With fs::status a link would pass for the file it points to, and a
  // link replaced by a copy of its target would go unnoticed.
  const fs::file_status status = fs::symlink_status(path, error);
  if (fs::is_symlink(status)) {
    return "link to " + fs::read_symlink(path, error).string();
  }
  if (fs::is_regular_file(status)) {
    return "file " + read_file_text(path);
  }
  // A folder counts as "other"; a path whose status cannot be read counts as "missing", since the
  // error is kept in the code and not thrown.
  return fs::exists(status) ? "other" : "missing";
}

// One user message, with the attachments key left out entirely when there is no image. Tests set
// updated_at to small numbers as text, which decide the order expected of a listing.
Json conversation(const std::string& id, const std::string& updated_at,
                  const std::string& image = "") {
  Json message{{"role", "user"}, {"text", "hello " + id}};
  if (!image.empty()) {
    message["attachments"] = Json::array({{{"kind", "image"}, {"dataUrl", image}}});
  }
  return {{"id", id},
          {"title", "Chat " + id},
          {"updated_at", updated_at},
          {"messages", Json::array({message})}};
}

// Gives a data URL of exactly the length asked for, provided that is at least the 22 characters of
// the prefix. The letters are filler and make no real picture; the same length and seed give the
// same text, so it can be compared after a round trip.
std::string image_of(std::size_t length, char seed) {
  std::string url = "data:image/png;base64,";
  while (url.size() < length) {
    // The letter depends on its position: with seed 1, position 22 gives (154 + 1) % 26 = 25, a
    // 'Z', and position 23 gives 162 % 26 = 6, a 'G'.
    url += static_cast<char>('A' + (url.size() * 7 + seed) % 26);
  }
  return url;
}

// Keeps the order of the listing, so comparing the result checks the sorting as well as the
// members. An entry without an id throws and fails the test.
std::vector<std::string> ids_of(const Json& listed) {
  std::vector<std::string> ids;
  for (const Json& entry : listed) {
    ids.push_back(entry.at("id").get<std::string>());
  }
  return ids;
}

// Saving stays switched on in these arguments, so a call differs from the last one in its folder
// alone.
Json history_settings(const fs::path& dir) {
  return {{"settings", {{"save_history", true}, {"dir", dir.string()}}}};
}

// Adds to the running program a folder of the user's files and a record of their first state. A
// test places the files, drives the program, then compares after each kind of operation, so a
// failure names the operation that did the damage.
class HistoryFolderTest : public AppTest {
protected:
  fs::path chosen() const { return profile_.root() / "chosen"; }

  // The user's own files in the folder they choose, some looking much like the store's.
  void place_user_files() {
    // The links lead here, out of the chosen folder, so a write or deletion that follows a link
    // shows up as a change to secret.txt.
    const fs::path outside = profile_.root() / "outside";
    const std::map<fs::path, std::string> files = {
        {chosen() / "index.json", R"({"my":"index"})"},
        {chosen() / "notes.json", R"({"id":"n1","title":"My notes"})"},
        {chosen() / "todo.json", R"({"id":"todo","title":"Todo"})"},
        {chosen() / "a (conflicted copy).json",
         R"({"id":"a","title":"Copy","updated_at":"9","messages":[]})"},
        {chosen() / "assets" / "a-0123456789abcdef", "my bytes"},
        {outside / "secret.txt", "data:secret"},
    };
    for (const auto& [path, text] : files) {
      write_text(path, text);
    }
    // Links come after the files because write_text has by then made the assets folder;
    // create_symlink makes no parent folders and would throw.
    fs::create_symlink(outside / "secret.txt", chosen() / "assets" / "a-1111111111111111");
    fs::create_symlink(outside / "secret.txt", chosen() / "link.json");
    for (const fs::path& path :
         {chosen() / "index.json", chosen() / "notes.json", chosen() / "todo.json",
          chosen() / "a (conflicted copy).json", chosen() / "assets" / "a-0123456789abcdef",
          chosen() / "assets" / "a-1111111111111111", chosen() / "link.json",
          outside / "secret.txt"}) {
      // Recorded once everything is in place, links and their target included.
      user_files_[path] = state_of(path);
    }
  }

  // Compares only what place_user_files recorded. Without that call first the map is empty and
  // this passes without checking anything.
  void expect_user_files_intact(const std::string& after) {
    for (const auto& [path, state] : user_files_) {
      EXPECT_EQ(state_of(path), state) << path << " after " << after;
    }
  }

  // Walks to the settings page from wherever the program starts (the welcome page, the
  // tour or the chat) and opens a section of it.
  void open_settings_section(const std::string& name) {
    session_->run(kPageHelpers);
    // An expression and not a statement, so it can be waited on, returned and compared. It is an
    // empty string while none of the four pages is up, as during loading.
    const char* const shown = R"JS((document.querySelector('.composer textarea') && 'chat') ||
      (document.querySelector('.skip-row') && 'welcome') ||
      (document.querySelector('.onboarding .guide') && 'overview') ||
      (document.querySelector('.settings-group') && 'settings') || '')JS";
    // Each round leaves one page or finishes. Welcome, overview, settings takes three rounds, so
    // four leave one to spare and a page that leads in circles still ends in a failure.
    for (int step = 0; step < 4; ++step) {
      // A failed assertion here returns from this helper only; the calling test goes on and fails
      // at its next check.
      ASSERT_TRUE(session_->wait_for(std::string(shown) + " !== ''"));
      const std::string where =
          session_->run(std::string("return ") + shown + ";").get<std::string>();
      if (where == "settings") {
        session_->run("const s = document.querySelector(`details.section[data-section=\"${"
                      "arguments[0]}\"]`); s.open = true; s.scrollIntoView({block: 'start'});",
                      Json::array({name}));
        return;
      }
      session_->run(where == "welcome"    ? "__e2e.click('.skip-row button');"
                    : where == "overview" ? "__e2e.click('button.ghost', 'Open Settings');"
                                          : "__e2e.click('.header-actions button', 'Settings');");
      // Without waiting for the page to change, the next round could read the old one again and
      // click a button that is about to vanish.
      ASSERT_TRUE(session_->wait_for(std::string(shown) + " !== '" + where + "'"));
    }
    FAIL() << "the settings page never showed";
  }

  // The text of the first element the selector finds, with runs of white space as one.
  std::string text_of(const std::string& selector) {
    const Json texts = session_->run("return __e2e.texts(arguments[0]);", Json::array({selector}));
    return texts.empty() ? "<none>" : texts[0].get<std::string>();
  }

  bool wait_for_element(const std::string& selector) {
    // Dumping the selector as JSON makes it a quoted JavaScript string, with any quotes inside it
    // escaped.
    return session_->wait_for("!!document.querySelector(" + Json(selector).dump() + ")");
  }

  // Path to the state_of text taken when the files were placed.
  std::map<fs::path, std::string> user_files_;
};

TEST_F(HistoryFolderTest, TheDataFolderAndTheWebViewsAreTheUsersAloneFromTheFirstStart) {
  // The modes below say something only if the program itself makes the folder, so it must not
  // exist yet.
  ASSERT_FALSE(fs::exists(profile_.data_dir()));
  start();
  EXPECT_EQ(call("list_conversations"), Json::array());
  EXPECT_EQ(mode_of(profile_.data_dir()), "0700");
  EXPECT_EQ(mode_of(profile_.data_dir() / "webview"), "0700");
  EXPECT_EQ(mode_of(profile_.data_dir() / "conversations"), "0700");
}

TEST_F(HistoryFolderTest, TheUsersOwnFilesInAChosenFolderStayAsTheyWere) {
  // Placed before the start, so the program meets a folder that is already in use.
  place_user_files();
  start();
  const std::string image = image_of(9000, 1);
  EXPECT_EQ(call("set_history_settings", history_settings(chosen())), nullptr);
  EXPECT_EQ(call("list_conversations"), Json::array());
  EXPECT_EQ(call("save_conversation", {{"conversation", conversation("a", "1", image)}}), true);
  EXPECT_EQ(call("save_conversation", {{"conversation", conversation("b", "2", image)}}), true);
  // Newest first: b has updated_at "2" and a has "1". The second listing must match the first, so
  // listing has no effect on what is listed.
  EXPECT_EQ(ids_of(call("list_conversations")), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids_of(call("list_conversations")), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(call("load_conversation", {{"id", "a"}})["messages"][0]["attachments"][0]["dataUrl"],
            image);
  expect_user_files_intact("saving and listing");

  // The id would need the name of the user's notes.json. The save is refused rather than written
  // over that file.
  EXPECT_EQ(failure_of("save_conversation", {{"conversation", conversation("notes", "3")}}),
            "the history folder holds a file named notes.json that is not a saved "
            "conversation; it is left as it is");
  // The dot is dropped from the file name, so c.1 is kept in c1.json. The id c1 needs the same
  // name and is refused, or it would replace another conversation.
  EXPECT_EQ(call("save_conversation", {{"conversation", conversation("c.1", "3")}}), true);
  EXPECT_EQ(failure_of("save_conversation", {{"conversation", conversation("c1", "3")}}),
            "another conversation is stored under the file name c1.json");
  // Answers null just as for a stored conversation, though notes.json has to stay. Deleting a must
  // likewise spare the conflicted copy, whose content carries the same id.
  EXPECT_EQ(call("delete_conversation", {{"id", "notes"}}), nullptr);
  EXPECT_EQ(call("delete_conversation", {{"id", "a"}}), nullptr);
  expect_user_files_intact("deleting");

  // Restarted, the sidebar's list holds the store's conversations only.
  restart();
  EXPECT_EQ(ids_of(call("list_conversations")), (std::vector<std::string>{"c.1", "b"}));
  // With a key stored and the overview marked as seen, the reload is expected to lead to the chat,
  // whose composer is waited for below.
  EXPECT_EQ(call("save_api_key", {{"key", "history-e2e-key-0021"}}), nullptr);
  session_->run("localStorage.setItem('seenOverview', '1'); window.__before_reload = true;"
                "location.reload();");
  // The mark set on window disappears with the old document. Without it the wait could be met by
  // the page that is about to go.
  ASSERT_TRUE(session_->wait_for("!window.__before_reload && !!window.__QUENBRIX__ && "
                                 "!!document.querySelector('.composer textarea')"));
  // The reload threw away the page's globals, so the helpers have to be put in again.
  session_->run(kPageHelpers);
  // The toggle is clicked only when the sidebar is closed; clicking it while open would hide the
  // list.
  session_->run("if (!document.querySelector('aside.history'))"
                "  document.querySelector('.hist-toggle').click();");
  ASSERT_TRUE(session_->wait_for("__e2e.texts('.history-title').length === 2"))
      << session_->run("return __e2e.texts('aside.history');").dump();
  EXPECT_EQ(session_->run("return __e2e.texts('.history-title');"),
            Json::array({"Chat c.1", "Chat b"}));
  session_->screenshot_window("history-folder-user-files");
  expect_user_files_intact("the sidebar's listing");

  const fs::path moved = profile_.root() / "moved";
  EXPECT_EQ(call("set_history_settings", history_settings(moved)), nullptr);
  EXPECT_EQ(ids_of(call("list_conversations")), (std::vector<std::string>{"c.1", "b"}));
  expect_user_files_intact("moving away");
  // The conversation has left the old folder, so it was moved and not merely copied.
  EXPECT_FALSE(fs::exists(chosen() / "b.json"));
  // Back again: the user's index.json holds the name the store's index needs.
  EXPECT_EQ(failure_of("set_history_settings", history_settings(chosen())),
            "the history folder was not changed: " + (chosen() / "index.json").string() +
                " already exists and is no index of conversations");
  // A refused move leaves the setting at the folder that holds the conversations.
  EXPECT_EQ(call("get_history_settings")["dir"], moved.string());
  expect_user_files_intact("a refused move");

  // Deleting all data takes what the store keeps there and nothing else.
  fs::create_directories(moved / "mine");
  // Has an id and a title but no messages, and was not written by the store, so deleting all data
  // must pass it by.
  write_text(moved / "mine.json", R"({"id":"mine","title":"Mine"})");
  EXPECT_EQ(call("delete_all_data"), nullptr);
  EXPECT_EQ(call("list_conversations"), Json::array());
  EXPECT_EQ(read_file_text(moved / "mine.json"), R"({"id":"mine","title":"Mine"})");
  expect_user_files_intact("deleting all data");
}

TEST_F(HistoryFolderTest, AMoveThatCannotBeMadeWholeChangesNothingAndSaysWhy) {
  start();
  const fs::path history = profile_.data_dir() / "conversations";
  EXPECT_EQ(
      call("save_conversation", {{"conversation", conversation("a", "1", image_of(9000, 2))}}),
      true);
  const fs::path settings = profile_.data_dir() / "settings.json";
  // Taken after the first save and compared as whole text, so even a rewritten or reordered
  // settings file counts as a change.
  const std::string settings_before = read_file_text(settings);
  // Run after each refusal: the settings, the stored file and the answer over the bridge must all
  // still agree on the old folder.
  const auto stays = [&](const std::string& label) {
    EXPECT_EQ(read_file_text(settings), settings_before) << label;
    EXPECT_TRUE(fs::exists(history / "a.json")) << label;
    EXPECT_EQ(call("load_conversation", {{"id", "a"}})["id"], "a") << label;
  };

  EXPECT_EQ(failure_of("set_history_settings", history_settings("rel/hist")),
            "the history folder must be given by its full path, starting with \"/\"");
  stays("a relative folder");

  const fs::path taken = profile_.root() / "taken";
  // One file in the way is enough to refuse the whole move, and it must keep its content.
  write_text(taken / "a.json", "the user's a.json");
  EXPECT_EQ(failure_of("set_history_settings", history_settings(taken)),
            "the history folder was not changed: " + (taken / "a.json").string() +
                " already exists");
  EXPECT_EQ(read_file_text(taken / "a.json"), "the user's a.json");
  stays("a taken name");

  const fs::path locked_folder = profile_.root() / "locked";
  fs::create_directories(locked_folder);
  {
    const testing::UnwritableFolder locked(locked_folder);
    // Permission bits do not hold back root, for one, so the rest is skipped where the folder
    // stays writable.
    if (!locked.made()) {
      GTEST_SKIP() << "no folder can be made unwritable here";
    }
    const std::string failure = failure_of("set_history_settings", history_settings(locked_folder));
    // rfind from position 0 finds the text only at the very start, so this checks a prefix. The
    // reason after it is left open.
    EXPECT_EQ(failure.rfind("the history folder was not changed: " + locked_folder.string() +
                                " cannot be written: ",
                            0),
              0u)
        << failure;
    stays("a folder that cannot be written");
    // The refusal must not stop later saves: this one goes to the old folder, where later.json is
    // looked for once the block has ended.
    EXPECT_EQ(call("save_conversation", {{"conversation", conversation("later", "2")}}), true);
  }
  EXPECT_TRUE(fs::exists(history / "later.json"));
}

TEST_F(HistoryFolderTest, TheSettingsPageShowsAFailedMoveOrDeletionBesideItsControl) {
  start();
  EXPECT_EQ(call("set_history_settings", history_settings(chosen())), nullptr);
  EXPECT_EQ(call("save_conversation", {{"conversation", conversation("a", "1")}}), true);
  // The default folder holds a file of the user's under the name the conversation needs.
  const fs::path default_folder = profile_.data_dir() / "conversations";
  // write_text makes the default folder again should the move have taken it away.
  write_text(default_folder / "a.json", "the user's a.json");

  open_settings_section("history");
  const std::string history = "details.section[data-section=history] ";
  // The click has to wait until the page shows the chosen folder; otherwise the check after the
  // failure could not tell a kept path from one not yet loaded.
  ASSERT_TRUE(session_->wait_for("__e2e.texts(" + Json(history + ".folder-path").dump() +
                                 ")[0] === " + Json(chosen().string()).dump()))
      << text_of(history + ".folder-row");
  session_->run("__e2e.click(arguments[0], 'Use default folder');",
                Json::array({history + "button.link"}));
  ASSERT_TRUE(wait_for_element(history + ".error")) << text_of(history);
  EXPECT_EQ(text_of(history + ".error"),
            "the history folder was not changed: " + (default_folder / "a.json").string() +
                " already exists");
  // The folder shown is the one in force, not the one asked for.
  EXPECT_EQ(text_of(history + ".folder-path"), chosen().string());
  EXPECT_EQ(call("get_history_settings")["dir"], chosen().string());
  // The error must not appear together with a note of success.
  EXPECT_EQ(session_->run("return !!__e2e.find(arguments[0], 'Saved ✓');",
                          Json::array({history + ".saved-note"})),
            false);
  EXPECT_EQ(read_file_text(default_folder / "a.json"), "the user's a.json");
  session_->run("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});",
                Json::array({history + ".error"}));
  session_->screenshot_window("settings-history-move-failed");

  // Deleting all data where a conversation cannot be removed says so beside its button.
  const std::string privacy = "details.section[data-section=privacy] ";
  // Removing a file needs write permission on its folder, so a.json cannot be deleted. The guard
  // lives to the end of the test and covers the whole deletion.
  const testing::UnwritableFolder locked(chosen());
  if (!locked.made()) {
    GTEST_SKIP() << "no folder can be made unwritable here";
  }
  session_->run("const s = document.querySelector('details.section[data-section=privacy]');"
                "s.open = true; s.scrollIntoView({block: 'start'});"
                "__e2e.click(arguments[0], 'Delete all chats, projects & memory…');",
                Json::array({privacy + "button.danger"}));
  // The confirmation is a window of its own and not part of the page, so it is found by title on
  // the display and answered with key presses.
  const std::optional<X11Window> question =
      wait_for_window(session_->display(), "Delete all chats, projects & memory?");
  ASSERT_TRUE(question.has_value()) << "no confirmation appeared";
  // No is the default button: Yes is one Tab away.
  ASSERT_TRUE(press_key(session_->display(), question->id, "Tab"));
  ASSERT_TRUE(press_key(session_->display(), question->id, "Return"));
  ASSERT_TRUE(wait_for_element(privacy + ".error")) << text_of(privacy);
  const std::string failure = text_of(privacy + ".error");
  EXPECT_TRUE(failure.starts_with("some data could not be deleted: ")) << failure;
  // The message must name the file that stayed; the reason after the colon is left open.
  EXPECT_NE(failure.find((chosen() / "a.json").string() + ": "), std::string::npos) << failure;
  EXPECT_EQ(session_->run("return !!__e2e.find(arguments[0], 'Deleted ✓');",
                          Json::array({privacy + ".saved-note"})),
            false);
  session_->screenshot_window("settings-delete-all-failed");
}

TEST_F(HistoryFolderTest, SavesTheWindowStartsDuringAMoveLandInTheNewFolder) {
  start();
  const fs::path moved = profile_.root() / "moved";
  for (int trial = 0; trial < 5; ++trial) {
    // Each trial moves on from the folder of the one before: the default folder to moved/0, then
    // moved/0 to moved/1, and so on.
    const fs::path target = moved / std::to_string(trial);
    // The page does not wait for one save before the next, nor for a save before a change
    // of the settings.
    const Json outcome = session_->run_async(R"JS(
      const [dir, trial] = arguments;
      const invoke = window.__QUENBRIX__.invoke;
      const saves = [];
      for (let i = 0; i < 6; i++) {
        saves.push(invoke("save_conversation", { conversation: {
          id: `t${trial}-${i}`, title: "T", updated_at: String(i),
          messages: [{ role: "user", text: "x".repeat(20000 * (i + 1)) }] } }));
      }
      const move = invoke("set_history_settings", { settings: { save_history: true, dir } });
      Promise.allSettled([...saves, move]).then((all) =>
        done(all.map((r) => r.status === "fulfilled" ? r.value : "error " + String(r.reason))));
    )JS",
                                             Json::array({target.string(), trial}));
    ASSERT_TRUE(outcome.is_array()) << outcome;
    // The results keep the order of the calls: 0 to 5 are the saves, each true, and the last is
    // the move, null on success. A rejected call arrives as text beginning with "error", so a
    // mismatch prints its reason.
    for (std::size_t i = 0; i + 1 < outcome.size(); ++i) {
      EXPECT_EQ(outcome[i], true) << "trial " << trial << " save " << i;
    }
    EXPECT_EQ(outcome.back(), nullptr) << "trial " << trial;
    for (int i = 0; i < 6; ++i) {
      const std::string id = "t" + std::to_string(trial) + "-" + std::to_string(i);
      // Looks on disk as well as over the bridge: a save left in the previous folder fails here,
      // even if it had answered true. The texts run from 20,000 to 120,000 characters, so the
      // saves differ in size.
      EXPECT_TRUE(fs::exists(target / (id + ".json"))) << id;
      EXPECT_EQ(session_->invoke("load_conversation", {{"id", id}}).ok, true) << id;
    }
  }
}

} // namespace
} // namespace quenbrix::e2e
