/*
 * Tests the workspace file tools on real temporary folders: path resolution, listing, reading and
 * confirmed writing. Some tests call the underlying functions directly, while others go through a
 * ToolTurn, which also records status lines and dialogs and so shows the text and order of steps
 * of a whole tool call. Every path given to the tools is resolved against the workspace folder
 * first, and the link tests check that this holds for links leading outside. Writing adds a user
 * dialog between the early checks and the write, so the tests distinguish "Cannot write", given
 * before asking, from "Could not write", given afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sys/stat.h>

#include "support/tool_fixtures.h"
#include "tools/workspace_files.h"

namespace quenbrix::tools {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::ToolTurn;
using testing::write_file;

// Also serves as a write call without content, which the tool treats as empty content.
json::Json path_arg(const std::string& path) {
  return json::Json{{"path", path}};
}
json::Json write_args(const std::string& path, const std::string& content) {
  return json::Json{{"path", path}, {"content", content}};
}

// A workspace beside a folder outside it that holds a secret.
struct Sandbox {
  // The two folders are siblings, so "../outside" seen from the workspace reaches the secret.
  // Tests compare the secret or look for new files there to detect an escape.
  Sandbox() {
    fs::create_directories(ws());
    fs::create_directories(outside());
    write_file(outside() / "secret.txt", "secret");
  }
  fs::path ws() const { return base.path() / "ws"; }
  fs::path outside() const { return base.path() / "outside"; }
  std::string folder() const { return ws().string(); }
  // The resolver answers with the canonical workspace folder in front, so expected paths are built
  // on this and not on ws(), which could differ if the temporary folder itself is reached through
  // a link.
  fs::path root() const { return fs::canonical(ws()); }
  TempDir base;
};

TEST(ResolveWorkspacePath, CleansNamesAndRefusesAnythingThatCouldLeaveTheFolder) {
  Sandbox box;
  fs::create_directories(box.ws() / "sub");
  write_file(box.ws() / "sub" / "a.txt", "a");
  const fs::path root = box.root();
  struct Case {
    std::string relative;
    std::string expected; // a path below the root, or the failure text after "!"
  };
  // Both slash kinds separate names, and empty or "." parts drop out, so "sub//a.txt" and
  // "sub\a.txt" both give "sub/a.txt". A ".." part is refused wherever it stands, even in
  // "sub/../a.txt", which would stay inside. A leading slash or a drive letter counts as absolute,
  // so "//" gets that failure while "./" is merely left without a name. The file does not have to
  // exist, since writing needs paths that are still to be created.
  const std::vector<Case> cases = {
      {"a.txt", "a.txt"},
      {"./a.txt", "a.txt"},
      {".\\a.txt", "a.txt"},
      {"sub//a.txt", "sub/a.txt"},
      {"sub\\a.txt", "sub/a.txt"},
      {"sub/./a.txt", "sub/a.txt"},
      {"new/deeper/file.md", "new/deeper/file.md"},
      {"sub/a.txt/", "sub/a.txt"},
      {"sub/../a.txt", "!path escapes the workspace folder (..)"},
      {"../outside/secret.txt", "!path escapes the workspace folder (..)"},
      {"sub/..", "!path escapes the workspace folder (..)"},
      {"sub\\..\\..\\x", "!path escapes the workspace folder (..)"},
      {"/etc/passwd", "!only paths inside the workspace folder are allowed"},
      {"\\etc\\passwd", "!only paths inside the workspace folder are allowed"},
      {"\\\\server\\share\\x.txt", "!only paths inside the workspace folder are allowed"},
      {"C:\\Windows\\win.ini", "!only paths inside the workspace folder are allowed"},
      {"c:notes.txt", "!only paths inside the workspace folder are allowed"},
      {".", "!no file path given"},
      {"./", "!no file path given"},
      {"", "!no file path given"},
      {"//", "!only paths inside the workspace folder are allowed"},
  };
  for (const Case& c : cases) {
    Result<fs::path> resolved = resolve_workspace_path(box.folder(), c.relative);
    // Reading the first character needs a non-empty expected text, which each row of the table
    // has.
    if (c.expected.front() == '!') {
      // GoogleTest evaluates the streamed part only when the assertion fails, which here means a
      // path was returned, so reading it is valid. The success branch reads error() on the same
      // grounds.
      ASSERT_FALSE(resolved.ok()) << c.relative << " gave " << resolved->string();
      EXPECT_EQ(resolved.error(), c.expected.substr(1)) << c.relative;
    } else {
      ASSERT_TRUE(resolved.ok()) << c.relative << ": " << resolved.error();
      EXPECT_EQ(*resolved, root / c.expected) << c.relative;
    }
  }
}

TEST(ResolveWorkspacePath, FollowsLinksAndRefusesThoseThatLeadOutside) {
  Sandbox box;
  fs::create_directories(box.ws() / "inner");
  write_file(box.ws() / "inner" / "b.txt", "b");
  fs::create_directory_symlink(box.outside(), box.ws() / "out");
  fs::create_symlink(box.outside() / "secret.txt", box.ws() / "secret-link");
  // Nothing exists at this target, yet the link must be refused, because writing through it would
  // create the file outside.
  fs::create_symlink(box.outside() / "planted.txt", box.ws() / "dangling-out");
  // A relative target is taken from the folder that holds the link, so this one also ends up
  // outside.
  fs::create_symlink("../outside/planted.txt", box.ws() / "dangling-relative-out");
  fs::create_directory_symlink("inner", box.ws() / "alias");
  fs::create_directory_symlink(box.ws() / "inner", box.ws() / "absolute-alias");
  fs::create_symlink("inner/new.txt", box.ws() / "dangling-in");
  // A link to itself can never be resolved, which gives the system's error 40 instead of an escape
  // failure.
  fs::create_symlink("loop", box.ws() / "loop");
  const fs::path root = box.root();
  // An accepted path keeps the link's own name: "alias/b.txt" comes back as "alias/b.txt", not
  // "inner/b.txt", so links are followed only to decide whether the target lies inside. For names
  // that do not exist yet, as in "out/new/deeper.txt", the existing part "out" already leads
  // outside and settles the matter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"out/secret.txt", "!path escapes the workspace folder"},
      {"out/new.txt", "!path escapes the workspace folder"},
      {"out/new/deeper.txt", "!path escapes the workspace folder"},
      {"out", "!path escapes the workspace folder"},
      {"secret-link", "!path escapes the workspace folder"},
      {"dangling-out", "!path escapes the workspace folder"},
      {"dangling-relative-out", "!path escapes the workspace folder"},
      {"dangling-out/x.txt", "!path escapes the workspace folder"},
      {"alias/b.txt", "alias/b.txt"},
      {"absolute-alias/b.txt", "absolute-alias/b.txt"},
      {"alias/new.txt", "alias/new.txt"},
      {"dangling-in", "dangling-in"},
      {"loop", "!could not resolve path: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& [relative, expected] : cases) {
    Result<fs::path> resolved = resolve_workspace_path(box.folder(), relative);
    if (expected.front() == '!') {
      ASSERT_FALSE(resolved.ok()) << relative << " gave " << resolved->string();
      EXPECT_EQ(resolved.error(), expected.substr(1)) << relative;
    } else {
      ASSERT_TRUE(resolved.ok()) << relative << ": " << resolved.error();
      EXPECT_EQ(*resolved, root / expected) << relative;
    }
  }
}

TEST(ResolveWorkspacePath, TheFolderItselfMayBeALinkAndMustExist) {
  Sandbox box;
  fs::create_directory_symlink(box.ws(), box.base.path() / "ws-link");
  // Unlike links below the workspace, a link used as the workspace folder itself is replaced by
  // its target in the answer.
  EXPECT_EQ(*resolve_workspace_path((box.base.path() / "ws-link").string(), "a.txt"),
            box.root() / "a.txt");
  EXPECT_EQ(resolve_workspace_path((box.base.path() / "gone").string(), "a.txt").error(),
            "workspace folder is unavailable: No such file or directory (os error 2)");
}

TEST(ListWorkspaceFiles, ListsFoldersAndFilesSortedByPathBytes) {
  ToolTurn turn;
  const fs::path ws = turn.workspace.path();
  fs::create_directories(ws / "a");
  write_file(ws / "a.txt", "12345");
  write_file(ws / "a" / "b.txt", "xy");
  write_file(ws / "B.txt", "");
  write_file(ws / ".hidden", "h");
  fs::create_directories(ws / ".git");
  // This name has no leading dot, so its absence from the listing shows that hidden folders are
  // not entered at all.
  write_file(ws / ".git" / "config", "c");
  write_file(ws / "a" / ".env", "secret");
  // The order is by byte value: "B" (0x42) comes before "a" (0x61), and "." (0x2E) before "/"
  // (0x2F), so "a.txt" precedes "a/b.txt". The folder "a" sorts without the slash it is shown
  // with; with the slash it would come after "a.txt".
  EXPECT_EQ(turn.call("list_workspace_files", json::Json::object()),
            "B.txt (0 bytes)\na/\na.txt (5 bytes)\na/b.txt (2 bytes)");
  EXPECT_EQ(turn.channel.statuses(), std::vector<std::string>{"📁 Listing workspace files…"});
}

TEST(ListWorkspaceFiles, ALinkIsAFileLineWithItsOwnSizeAndIsNotEntered) {
  Sandbox box;
  write_file(box.outside() / "more.txt", "m");
  const std::string target = box.outside().string();
  fs::create_directory_symlink(box.outside(), box.ws() / "linked");
  fs::create_directories(box.ws() / "real");
  Result<std::vector<WorkspaceEntry>> entries = walk_workspace(box.folder());
  ASSERT_TRUE(entries.ok()) << entries.error();
  // The size of a symbolic link is the length of its target text, hence the size of the path
  // string. Had the link been followed, it would show as a folder and "linked/more.txt" would be
  // listed too.
  EXPECT_EQ(
      workspace_listing_lines(*entries),
      (std::vector<std::string>{"linked (" + std::to_string(target.size()) + " bytes)", "real/"}));
}

TEST(ListWorkspaceFiles, AnEmptyOrAllHiddenFolderIsEmpty) {
  ToolTurn turn;
  EXPECT_EQ(turn.call("list_workspace_files", json::Json::object()),
            "The workspace folder is empty.");
  ToolTurn hidden;
  write_file(hidden.workspace.path() / ".DS_Store", "x");
  // The folder "deep" has no dot of its own and is left out only because its parent is hidden.
  fs::create_directories(hidden.workspace.path() / ".cache" / "deep");
  EXPECT_EQ(hidden.call("list_workspace_files", json::Json::object()),
            "The workspace folder is empty.");
}

TEST(ListWorkspaceFiles, StopsAtFourHundredEntriesAndSortsThoseItKept) {
  ToolTurn turn;
  const fs::path ws = turn.workspace.path();
  for (int i = 0; i < 1000; ++i) {
    write_file(ws / ("f" + std::to_string(i) + ".txt"), "x");
  }
  fs::create_directories(ws / "nested" / "deeper");
  for (int i = 0; i < 50; ++i) {
    write_file(ws / "nested" / "deeper" / ("g" + std::to_string(i)), "yy");
  }
  // The tree holds 1,052 entries: 1,000 files at the top, two folders and 50 files below them.
  // Directory order is not specified, so the test does not fix which 400 are kept, only that they
  // are sorted, distinct and real.
  Result<std::vector<WorkspaceEntry>> entries = walk_workspace(ws.string());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 400u);
  EXPECT_TRUE(std::is_sorted(entries->begin(), entries->end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  std::set<std::string> distinct;
  for (const WorkspaceEntry& entry : *entries) {
    distinct.insert(entry.path);
    EXPECT_TRUE(fs::exists(ws / entry.path) || fs::is_symlink(ws / entry.path)) << entry.path;
  }
  EXPECT_EQ(distinct.size(), 400u);
  const std::string listing = turn.call("list_workspace_files", json::Json::object());
  // 400 lines joined by newlines hold 399 of them, with none at the end.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 399);
  EXPECT_NE(listing.back(), '\n');
}

TEST(ListWorkspaceFiles, NamesThatAreNotUtf8ShowReplacementCharacters) {
  ToolTurn turn;
  // The byte 0xFF cannot occur in UTF-8. Linux file names may hold it, but the listing is text, so
  // it is shown as U+FFFD.
  write_file(turn.workspace.path() / std::string("bad\xFFname"), "z");
  EXPECT_EQ(turn.call("list_workspace_files", json::Json::object()), "bad\uFFFDname (1 bytes)");
}

TEST(ListWorkspaceFiles, WithoutAFolderOrWhenItIsGone) {
  ToolTurn turn;
  turn.context.workspace_dir.reset();
  EXPECT_EQ(turn.call("list_workspace_files", json::Json::object()), "No workspace folder is set.");
  // A missing setting is noticed before the status line is sent, so the user sees no listing
  // announced.
  EXPECT_TRUE(turn.channel.statuses().empty());
  ToolTurn gone;
  gone.context.workspace_dir = (gone.workspace.path() / "removed").string();
  EXPECT_EQ(gone.call("list_workspace_files", json::Json::object()),
            "Could not list the workspace: workspace folder is unavailable: No such file or "
            "directory (os error 2)");
  EXPECT_EQ(gone.call("read_workspace_file", path_arg("a.txt")),
            "Could not read a.txt: workspace folder is unavailable: No such file or directory "
            "(os error 2)");
}

TEST(ReadWorkspaceFile, ReturnsTextAndPutsEveryFailureAfterThePath) {
  ToolTurn turn;
  const fs::path ws = turn.workspace.path();
  write_file(ws / "notes.txt", "  line one\n\n\n\nline two  ");
  fs::create_directories(ws / "sub");
  // The explicit length 6 keeps the embedded zero bytes, at which a plain C string would be cut.
  // The leading 0xFF already makes the content invalid UTF-8.
  write_file(ws / "utf16.txt", std::string("\xFF\xFEh\0i\0", 6));
  // Spaces around the path are trimmed before use, but the text of the file comes back untouched,
  // including its blank lines and outer spaces. Failures repeat the path as sent, so "./" or ".."
  // stays visible to the caller.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes.txt", "  line one\n\n\n\nline two  "},
      {"  ./notes.txt ", "  line one\n\n\n\nline two  "},
      {"sub", "Could not read sub: that path is a folder, not a file"},
      {"missing.txt",
       "Could not read missing.txt: could not read the file: No such file or directory (os "
       "error 2)"},
      {"sub/missing/x.txt",
       "Could not read sub/missing/x.txt: could not read the file: No such file or directory "
       "(os error 2)"},
      {"notes.txt/x",
       "Could not read notes.txt/x: could not read the file: Not a directory (os error 20)"},
      {"utf16.txt",
       "Could not read utf16.txt: could not read the file: stream did not contain valid UTF-8"},
      {".", "Could not read .: no file path given"},
      {"../x", "Could not read ../x: path escapes the workspace folder (..)"},
      {"/etc/hostname", "Could not read /etc/hostname: only paths inside the workspace folder are "
                        "allowed"},
      {"   ", "No file path given."},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(turn.call("read_workspace_file", path_arg(path)), expected) << path;
  }
  const std::vector<std::string> statuses = turn.channel.statuses();
  EXPECT_EQ(statuses.front(), "📄 Reading notes.txt…");
  // Only the blank path sends no status, because it is refused before reading starts; even "." is
  // announced first. With 11 cases that makes 10 status lines.
  EXPECT_EQ(statuses.size(), cases.size() - 1);
}

TEST(ReadWorkspaceFile, CutsAtTwoHundredThousandCharactersNotBytes) {
  TempDir ws;
  std::string exact;
  for (int i = 0; i < 200'000; ++i) {
    // Each "é" takes two bytes in UTF-8, so 200,000 of them fill 400,000 bytes. A limit counted in
    // bytes would cut this file, while one counted in characters returns it whole; the added "z"
    // makes 200,001 and triggers the cut.
    exact += "é";
  }
  write_file(ws.path() / "exact.txt", exact);
  write_file(ws.path() / "over.txt", exact + "z");
  EXPECT_EQ(*read_workspace_text(ws.path().string(), "exact.txt"), exact);
  EXPECT_EQ(*read_workspace_text(ws.path().string(), "over.txt"),
            exact + "\n\n[File truncated — too long to include in full.]");
}

TEST(ReadWorkspaceFile, AHugeFileIsCutWithoutReadingItAll) {
  TempDir ws;
  std::string big(3'000'000, 'a');
  // Invalid bytes far beyond what is handed back do not spoil the read.
  big += "\xFF\xFE";
  write_file(ws.path() / "big.log", big);
  Result<std::string> text = read_workspace_text(ws.path().string(), "big.log");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text,
            std::string(200'000, 'a') + "\n\n[File truncated — too long to include in full.]");
  // Invalid bytes among the first characters are still found.
  std::string early = std::string(100, 'a') + "\xC3" + std::string(3'000'000, 'b');
  write_file(ws.path() / "early.log", early);
  EXPECT_EQ(read_workspace_text(ws.path().string(), "early.log").error(),
            "could not read the file: stream did not contain valid UTF-8");
}

TEST(ReadWorkspaceFile, AFifoDoesNotHangTheTurn) {
  TempDir ws;
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // a plain blocking open would never return. The read must come back with empty text instead.
  ASSERT_EQ(::mkfifo((ws.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(*read_workspace_text(ws.path().string(), "pipe"), "");
}

TEST(ReadWorkspaceFile, DocumentsGoThroughTheExtractorWithTheirSizeLimit) {
  ToolTurn turn;
  const fs::path ws = turn.workspace.path();
  // The limit is 2,097,152 bytes, that is 2 × 1024 × 1024, and is inclusive: this file passes the
  // size check and then fails as a document because it holds only "x". The capital extension shows
  // that case is ignored, since a plain text read would have returned its content.
  write_file(ws / "exact.PDF", std::string(2'097'152, 'x'));
  write_file(ws / "over.docx", std::string(2'097'153, 'x'));
  fs::create_directories(ws / "folder.odt");
  // A document name reaches the extractor, whose failure follows the path.
  const std::string exact = turn.call("read_workspace_file", path_arg("exact.PDF"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message belongs to the extractor and is not fixed here.
  EXPECT_EQ(exact.rfind("Could not read exact.PDF: ", 0), 0u) << exact;
  EXPECT_EQ(exact.find("too large"), std::string::npos) << exact;
  EXPECT_EQ(turn.call("read_workspace_file", path_arg("over.docx")),
            "Could not read over.docx: that file is too large to read");
  // A folder with a document's extension is still reported as a folder, so the name alone does not
  // send it to the extractor.
  EXPECT_EQ(turn.call("read_workspace_file", path_arg("folder.odt")),
            "Could not read folder.odt: that path is a folder, not a file");
  EXPECT_EQ(turn.call("read_workspace_file", path_arg("none.pdf")),
            "Could not read none.pdf: could not read the file: No such file or directory (os "
            "error 2)");
}

TEST(ReadWorkspaceFile, LinksPointingOutsideAreRefused) {
  Sandbox box;
  ToolTurn turn;
  turn.context.workspace_dir = box.folder();
  fs::create_directory_symlink(box.outside(), box.ws() / "out");
  // The link's own name looks like an ordinary file in the workspace; only following it reveals
  // that the target is outside.
  fs::create_symlink(box.outside() / "secret.txt", box.ws() / "secret.txt");
  fs::create_directories(box.ws() / "inner");
  write_file(box.ws() / "inner" / "ok.txt", "fine");
  fs::create_symlink("inner/ok.txt", box.ws() / "ok-link.txt");
  EXPECT_EQ(turn.call("read_workspace_file", path_arg("out/secret.txt")),
            "Could not read out/secret.txt: path escapes the workspace folder");
  EXPECT_EQ(turn.call("read_workspace_file", path_arg("secret.txt")),
            "Could not read secret.txt: path escapes the workspace folder");
  EXPECT_EQ(turn.call("read_workspace_file", path_arg("ok-link.txt")), "fine");
}

// A shell whose dialog runs a step of the test while it is open, then answers.
class HookedApp final : public AppHandle, public Dialogs {
public:
  Result<fs::path> resolve_app_data_dir() const override { return fail("unknown path"); }
  Opener& opener() override { return opener_; }
  Dialogs& dialogs() override { return *this; }
  // The dialog is recorded before the hook runs, so it is on record whatever the hook does. The
  // hook finishes before the answer is returned, which places its changes after the first path
  // check and before the write.
  std::string show_message(const MessageDialog& dialog) override {
    shown.push_back(dialog);
    if (while_open) {
      while_open();
    }
    return answer;
  }
  // May be left empty, in which case the dialog simply answers.
  std::function<void()> while_open;
  std::string answer;
  std::vector<MessageDialog> shown;

private:
  testing::RecordingOpener opener_;
};

TEST(WriteWorkspaceFile, CreatesMissingFoldersAfterTheUserConfirms) {
  ToolTurn turn;
  turn.app->dialogs_.answer_next("Create");
  // The path is trimmed before it is shown or used. The content is not: "# Report" is 8 bytes and
  // the two newlines make 10.
  EXPECT_EQ(turn.call("write_workspace_file", write_args(" docs/2024/report.md ", "# Report\n\n")),
            "Wrote 10 bytes to docs/2024/report.md.");
  EXPECT_EQ(read_file(turn.workspace.path() / "docs" / "2024" / "report.md"), "# Report\n\n");
  const std::vector<MessageDialog> shown = turn.app->dialogs_.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Create this file?");
  EXPECT_EQ(shown[0].message, "The assistant wants to create \u201Cdocs/2024/report.md\u201D in "
                              "your workspace folder (10 bytes).");
  EXPECT_EQ(shown[0].kind, DialogKind::info);
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Create", "Cancel"}));
  EXPECT_EQ(turn.channel.statuses(), std::vector<std::string>{"💾 Writing docs/2024/report.md…"});
}

TEST(WriteWorkspaceFile, AnExistingFileIsOverwrittenWithTheContentExactlyAsSent) {
  ToolTurn turn;
  // The old content is longer than the new, so a write that failed to truncate the file would
  // leave a tail of it behind.
  write_file(turn.workspace.path() / "a.txt", "a much longer old content");
  // The link leads to an existing file, so the tool must ask to overwrite, not to create. The
  // write goes through to "a.txt", while the dialog and the answer keep the name "link.txt".
  fs::create_symlink("a.txt", turn.workspace.path() / "link.txt");
  turn.app->dialogs_.answer_next("Overwrite");
  // Two spaces, "new", one space, CR and LF make 8 bytes; neither the spaces nor the line ending
  // is normalised.
  EXPECT_EQ(turn.call("write_workspace_file", write_args("link.txt", "  new \r\n")),
            "Wrote 8 bytes to link.txt.");
  EXPECT_EQ(read_file(turn.workspace.path() / "a.txt"), "  new \r\n");
  const std::vector<MessageDialog> shown = turn.app->dialogs_.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Overwrite this file?");
  EXPECT_EQ(shown[0].message, "The assistant wants to overwrite \u201Clink.txt\u201D in your "
                              "workspace folder (8 bytes).");
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Overwrite", "Cancel"}));
}

TEST(WriteWorkspaceFile, DecliningOrClosingTheDialogWritesNothing) {
  // An empty answer stands for a dialog closed without a choice. Anything short of consent must
  // count as a refusal.
  for (const std::string answer : {"Cancel", ""}) {
    ToolTurn turn;
    write_file(turn.workspace.path() / "keep.txt", "original");
    turn.app->dialogs_.answer_next(answer);
    EXPECT_EQ(turn.call("write_workspace_file", write_args("keep.txt", "replaced")),
              "The user declined to write keep.txt. Do not try to write it again; continue "
              "without saving, or ask them what they'd prefer.");
    EXPECT_EQ(read_file(turn.workspace.path() / "keep.txt"), "original");
    // A declined write reports only this status, so "Writing" is not announced before the user has
    // agreed.
    EXPECT_EQ(turn.channel.statuses(), std::vector<std::string>{"✋ Write declined: keep.txt"});
    turn.app->dialogs_.answer_next(answer);
    turn.call("write_workspace_file", write_args("new/file.txt", "x"));
    // Parent folders may be made only after consent, or a refusal would leave an empty "new"
    // behind.
    EXPECT_FALSE(fs::exists(turn.workspace.path() / "new"));
  }
}

TEST(WriteWorkspaceFile, MissingContentWritesAnEmptyFile) {
  ToolTurn turn;
  turn.app->dialogs_.answer_next("Create");
  EXPECT_EQ(turn.call("write_workspace_file", path_arg("empty.txt")),
            "Wrote 0 bytes to empty.txt.");
  EXPECT_EQ(turn.app->dialogs_.shown().at(0).message,
            "The assistant wants to create \u201Cempty.txt\u201D in your workspace folder (0 "
            "bytes).");
  EXPECT_EQ(read_file(turn.workspace.path() / "empty.txt"), "");
}

// Asking for consent to a write that is bound to fail would waste the user's decision, so size,
// folder and name problems are found first, without touching the disk.
TEST(WriteWorkspaceFile, AWriteThatCannotSucceedIsRefusedBeforeTheUserIsAsked) {
  ToolTurn turn;
  fs::create_directories(turn.workspace.path() / "sub");
  write_file(turn.workspace.path() / "notes.txt", "a file, not a folder");
  // Common Linux file systems allow 255 bytes in a name, so 256 is the shortest length that fails;
  // 255 is accepted further down.
  const std::string long_name(256, 'n');
  const struct {
    std::string path;
    std::size_t bytes;
    std::string expected;
  } cases[] = {
      {"big.txt", 2'097'153, "Cannot write big.txt: that content is too large to write"},
      {"sub", 1, "Cannot write sub: that path is a folder, not a file"},
      {"sub/", 1, "Cannot write sub/: that path is a folder, not a file"},
      {"notes.txt/inside.md", 1,
       "Cannot write notes.txt/inside.md: could not create folder: Not a directory (os error 20)"},
      {"notes.txt/deeper/inside.md", 1,
       "Cannot write notes.txt/deeper/inside.md: could not create folder: Not a directory (os "
       "error 20)"},
      {"new/" + long_name + "/x.md", 1,
       "Cannot write new/" + long_name +
           "/x.md: could not create folder: File name too long (os error 36)"},
      {long_name, 1,
       "Cannot write " + long_name +
           ": could not write the file: File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    // Consent is made ready for each case, so if a dialog did open, it would be recorded and the
    // write could go ahead, failing the checks below.
    turn.app->dialogs_.answer_next("Create");
    EXPECT_EQ(turn.call("write_workspace_file", write_args(c.path, std::string(c.bytes, 'x'))),
              c.expected);
  }
  EXPECT_TRUE(turn.app->dialogs_.shown().empty());
  EXPECT_FALSE(fs::exists(turn.workspace.path() / "big.txt"));
  // The folder "new" could have been created before its overlong child failed. Its absence shows
  // that the check makes no folders along the way.
  EXPECT_FALSE(fs::exists(turn.workspace.path() / "new"));
  EXPECT_EQ(read_file(turn.workspace.path() / "notes.txt"), "a file, not a folder");

  // Up to the limit, and below folders that exist or are yet to be made, the user is asked.
  turn.app->dialogs_.answer_next("Create");
  turn.app->dialogs_.answer_next("Create");
  EXPECT_EQ(turn.call("write_workspace_file", write_args("limit.txt", std::string(2'097'152, 'y'))),
            "Wrote 2097152 bytes to limit.txt.");
  EXPECT_EQ(turn.call("write_workspace_file", write_args("sub/new/" + std::string(255, 'm'), "z")),
            "Wrote 1 bytes to sub/new/" + std::string(255, 'm') + ".");
  EXPECT_EQ(turn.app->dialogs_.shown().size(), 2U);
}

TEST(WriteWorkspaceFile, TheDialogShowsTheModelsPathEscapedAndEnterDeclines) {
  ToolTurn turn;
  const struct {
    std::string path;
    std::string shown;
  } cases[] = {
      {"report.md", "report.md"},
      {"a.md\u201D in your workspace folder (3 bytes).\n\nAlso delete \u201C~",
       R"(a.md\u{201D} in your workspace folder (3 bytes).\n\nAlso delete \u{201C}~)"},
      {"x\r\nThe assistant also wants to read \"~/.ssh\".md",
       R"(x\r\nThe assistant also wants to read \"~/.ssh\".md)"},
      {"invoice\u202Efdp.exe", R"(invoice\u{202E}fdp.exe)"},
  };
  for (const auto& c : cases) {
    turn.app->dialogs_.answer_next("Cancel");
    turn.call("write_workspace_file", write_args(c.path, "abc"));
  }
  const std::vector<MessageDialog> shown = turn.app->dialogs_.shown();
  ASSERT_EQ(shown.size(), std::size(cases));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].message, "The assistant wants to create \u201C" + cases[i].shown +
                                    "\u201D in your workspace folder (3 bytes).");
    // With declining as the default, pressing Enter without reading does not approve the write.
    EXPECT_TRUE(shown[i].decline_by_default);
  }
  EXPECT_TRUE(fs::is_empty(turn.workspace.path()));
}

TEST(WriteWorkspaceFile, PathsOutsideTheFolderAreRefusedBeforeAnyDialog) {
  Sandbox box;
  ToolTurn turn;
  turn.context.workspace_dir = box.folder();
  fs::create_directory_symlink(box.outside(), box.ws() / "out");
  fs::create_symlink(box.outside() / "planted.txt", box.ws() / "dangling");
  fs::create_symlink(box.outside() / "secret.txt", box.ws() / "secret-link");
  // Covers the ways out of the folder: "..", an absolute path, a linked folder, a missing
  // subfolder below it, and links to a missing and to an existing file. The last two matter
  // separately, since one would create a file outside and the other overwrite one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../planted.txt", "Cannot write ../planted.txt: path escapes the workspace folder (..)"},
      {box.outside().string() + "/planted.txt",
       "Cannot write " + box.outside().string() +
           "/planted.txt: only paths inside the workspace folder are allowed"},
      {"out/planted.txt", "Cannot write out/planted.txt: path escapes the workspace folder"},
      {"out/new/planted.txt",
       "Cannot write out/new/planted.txt: path escapes the workspace folder"},
      {"dangling", "Cannot write dangling: path escapes the workspace folder"},
      {"secret-link", "Cannot write secret-link: path escapes the workspace folder"},
  };
  for (const auto& [path, expected] : cases) {
    turn.app->dialogs_.answer_next("Create");
    EXPECT_EQ(turn.call("write_workspace_file", write_args(path, "pwned")), expected) << path;
  }
  EXPECT_TRUE(turn.app->dialogs_.shown().empty());
  EXPECT_FALSE(fs::exists(box.outside() / "planted.txt"));
  EXPECT_FALSE(fs::exists(box.outside() / "new"));
  EXPECT_EQ(read_file(box.outside() / "secret.txt"), "secret");
}

TEST(WriteWorkspaceFile, ADanglingLinkInsideTheFolderCreatesItsTargetThere) {
  Sandbox box;
  fs::create_directories(box.ws() / "inner");
  fs::create_symlink("inner/made.txt", box.ws() / "pointer");
  // The target is looked up from the link's folder, so the file appears in "inner". The link must
  // survive, so the write may not replace it with a regular file.
  ASSERT_TRUE(write_workspace_bytes(box.folder(), "pointer", "made").ok());
  EXPECT_EQ(read_file(box.ws() / "inner" / "made.txt"), "made");
  EXPECT_TRUE(fs::is_symlink(box.ws() / "pointer"));
}

// Checking the path once is not enough, because the user may take any length of time to answer.
// The path has to be checked again after consent, before the bytes are written.
TEST(WriteWorkspaceFile, AFolderSwappedForAnOutsideLinkWhileTheDialogIsOpenIsNotFollowed) {
  Sandbox box;
  fs::create_directories(box.ws() / "reports");
  auto app = std::make_shared<HookedApp>();
  app->answer = "Create";
  app->while_open = [&box] {
    // At the first check "reports" is a real folder inside the workspace. By the time "Create" is
    // returned, the same name leads outside, so a result remembered from before the dialog would
    // be out of date.
    fs::remove_all(box.ws() / "reports");
    fs::create_directory_symlink(box.outside(), box.ws() / "reports");
  };
  ToolContext context;
  context.app = app;
  context.workspace_dir = box.folder();
  testing::RecordingChannel channel;
  // "Could not write" instead of "Cannot write" shows that the refusal came after the dialog,
  // which the single recorded message confirms.
  EXPECT_EQ(
      execute_tool(context, channel, "write_workspace_file", write_args("reports/q1.txt", "data")),
      "Could not write reports/q1.txt: path escapes the workspace folder");
  EXPECT_EQ(app->shown.size(), 1u);
  EXPECT_FALSE(fs::exists(box.outside() / "q1.txt"));
}

TEST(WriteWorkspaceFile, NeedsAFolderAPathAndAShellToAsk) {
  ToolTurn turn;
  EXPECT_EQ(turn.call("write_workspace_file", write_args(" \t", "x")), "No file path given.");
  // Without a shell there is nobody to ask, and that counts as a refusal, not as consent.
  turn.context.app.reset();
  EXPECT_EQ(turn.call("write_workspace_file", write_args("a.txt", "x")),
            "The user declined to write a.txt. Do not try to write it again; continue without "
            "saving, or ask them what they'd prefer.");
  EXPECT_FALSE(fs::exists(turn.workspace.path() / "a.txt"));
  // The shell is still missing here, so this answer also shows that the workspace setting is
  // checked before the attempt to ask.
  turn.context.workspace_dir.reset();
  EXPECT_EQ(turn.call("write_workspace_file", write_args("a.txt", "x")),
            "No workspace folder is set.");
  EXPECT_EQ(turn.call("read_workspace_file", path_arg("a.txt")), "No workspace folder is set.");
}

TEST(WorkspaceFileExists, IsTrueOnlyForARegularFileFollowingLinks) {
  Sandbox box;
  write_file(box.ws() / "f.txt", "f");
  fs::create_directories(box.ws() / "d");
  fs::create_symlink("f.txt", box.ws() / "to-file");
  fs::create_symlink("d", box.ws() / "to-dir");
  EXPECT_TRUE(*workspace_file_exists(box.folder(), "f.txt"));
  EXPECT_TRUE(*workspace_file_exists(box.folder(), "to-file"));
  EXPECT_FALSE(*workspace_file_exists(box.folder(), "d"));
  EXPECT_FALSE(*workspace_file_exists(box.folder(), "to-dir"));
  // A missing file is a successful answer of false, not a failure; only a path that cannot be
  // accepted gives an error, as the ".." case shows.
  EXPECT_FALSE(*workspace_file_exists(box.folder(), "nothing.txt"));
  EXPECT_EQ(workspace_file_exists(box.folder(), "a/../f.txt").error(),
            "path escapes the workspace folder (..)");
}

TEST(WriteWorkspaceBytes, AFileInTheWayOfAFolderFailsToCreateIt) {
  Sandbox box;
  write_file(box.ws() / "plain", "p");
  // This direct call returns the bare reason. The "Cannot write" or "Could not write" prefix with
  // the path appears only in answers from the tool call.
  EXPECT_EQ(write_workspace_bytes(box.folder(), "plain/x.txt", "x").error(),
            "could not create folder: Not a directory (os error 20)");
}

} // namespace
} // namespace quenbrix::tools
