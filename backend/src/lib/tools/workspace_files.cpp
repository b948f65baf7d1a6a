#include "tools/workspace_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "documents/document_text.h"
#include "storage/file_descriptor.h"
#include "storage/file_error.h"
#include "text/unicode_text.h"
#include "text/visible_escapes.h"

namespace quenbrix::tools {

namespace fs = std::filesystem;

namespace {

// The same bound the kernel puts on a chain of links.
constexpr int kMaxLinks = 40;

std::string errno_text() {
  return describe_errno(errno);
}

// Where a model's path leads: the folder, the cleaned path as the model named it, and the
// names to walk down from the folder to reach the target, with every link on the way
// already resolved, so that the walk itself may refuse to follow any.
struct Located {
  fs::path root;
  fs::path full;
  std::vector<std::string> below_root;
  bool exists = false;
};

Result<fs::path> canonical_root(std::string_view folder) {
  std::error_code error;
  fs::path root = fs::canonical(fs::path(std::string(folder)), error);
  if (error) {
    return fail("workspace folder is unavailable: " + describe_file_error(error));
  }
  return root;
}

bool has_prefix_or_root(std::string_view relative) {
  if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) {
    return true;
  }
  // A drive letter with its colon ("C:", "C:\x", "C:x").
  return relative.size() >= 2 && relative[1] == ':' &&
         ((relative[0] >= 'a' && relative[0] <= 'z') || (relative[0] >= 'A' && relative[0] <= 'Z'));
}

std::vector<std::string> split_components(std::string_view text, bool backslash_too) {
  std::vector<std::string> parts;
  std::string current;
  for (const char c : text) {
    if (c == '/' || (backslash_too && c == '\\')) {
      if (!current.empty()) {
        parts.push_back(std::move(current));
        current.clear();
      }
    } else {
      current += c;
    }
  }
  if (!current.empty()) {
    parts.push_back(std::move(current));
  }
  return parts;
}

// The names of `path` below `root`, when it is `root` or inside it, compared name by name.
std::optional<std::vector<std::string>> names_below(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) {
      return std::nullopt;
    }
  }
  std::vector<std::string> names;
  for (; p != path.end(); ++p) {
    if (!p->empty()) {
      names.push_back(p->string());
    }
  }
  return names;
}

Result<Located> locate(std::string_view folder, std::string_view relative) {
  Result<fs::path> root = canonical_root(folder);
  if (!root) {
    return root.failure();
  }
  if (has_prefix_or_root(relative)) {
    return fail("only paths inside the workspace folder are allowed");
  }
  std::vector<std::string> names;
  for (std::string& name : split_components(relative, true)) {
    if (name == ".") {
      continue;
    }
    if (name == "..") {
      return fail("path escapes the workspace folder (..)");
    }
    if (name.find('\0') != std::string::npos) {
      return fail("could not resolve path: " + describe_errno(EINVAL));
    }
    names.push_back(std::move(name));
  }
  if (names.empty()) {
    return fail("no file path given");
  }
  Located located;
  located.root = *root;
  located.full = *root;
  for (const std::string& name : names) {
    located.full /= name;
  }

  // Resolve the path as the system would, one name at a time, so that a link is followed
  // even when what it points to does not exist yet: a new file "below" a dangling link
  // must be judged by where the link leads, not by the link's own folder.
  fs::path current = *root;
  std::deque<std::string> pending(names.begin(), names.end());
  std::vector<std::string> missing;
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") {
      continue;
    }
    if (name == "..") {
      // Only a link's target can bring one here.
      current = current.parent_path();
      continue;
    }
    const fs::path candidate = current / name;
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0) {
      missing.push_back(std::move(name));
      for (std::string& rest : pending) {
        if (rest == "..") {
          // Climbing out of a folder that does not exist: the system would refuse it, and
          // the walk below never climbs.
          return fail("path escapes the workspace folder");
        }
        if (rest != ".") {
          missing.push_back(std::move(rest));
        }
      }
      break;
    }
    if (!S_ISLNK(info.st_mode)) {
      current = candidate;
      continue;
    }
    if (++links > kMaxLinks) {
      return fail("could not resolve path: " + describe_errno(ELOOP));
    }
    std::error_code error;
    const fs::path target = fs::read_symlink(candidate, error);
    if (error) {
      return fail("could not resolve path: " + describe_file_error(error));
    }
    const std::string target_text = target.string();
    if (!target_text.empty() && target_text.front() == '/') {
      current = "/";
    }
    std::vector<std::string> target_names = split_components(target_text, false);
    pending.insert(pending.begin(), target_names.begin(), target_names.end());
  }

  std::optional<std::vector<std::string>> inside = names_below(*root, current);
  if (!inside) {
    return fail("path escapes the workspace folder");
  }
  located.exists = missing.empty();
  located.below_root = std::move(*inside);
  located.below_root.insert(located.below_root.end(), missing.begin(), missing.end());
  return located;
}

Result<FileDescriptor> open_root_fd(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail("workspace folder is unavailable: " + errno_text());
  }
  return FileDescriptor(fd);
}

// Steps from `fd` into the folder `name` without following a link; with `create`, a
// missing folder is made first.
Result<FileDescriptor> step_into(int fd, const std::string& name, bool create) {
  int error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
      FileDescriptor opened(next);
      struct stat info {};
      if (::fstat(opened.get(), &info) != 0) {
        return fail(errno_text());
      }
      if (!S_ISDIR(info.st_mode)) {
        return fail(describe_errno(ENOTDIR));
      }
      return opened;
    }
    error = errno;
    if (!create || error != ENOENT || attempt > 0) {
      break;
    }
    if (::mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
      error = errno;
      break;
    }
  }
  return fail(describe_errno(error));
}

// The folder reached from the root through the first `count` names, one at a time.
Result<FileDescriptor> walk_down(const FileDescriptor& root, const std::vector<std::string>& names,
                                 std::size_t count, bool create) {
  FileDescriptor current(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) {
    return fail(errno_text());
  }
  for (std::size_t i = 0; i < count; ++i) {
    Result<FileDescriptor> next = step_into(current.get(), names[i], create);
    if (!next) {
      return next.failure();
    }
    current = std::move(next).value();
  }
  return current;
}

// The folder that holds the target named by the last of `below_root`.
Result<FileDescriptor> open_parent(const FileDescriptor& root,
                                   const std::vector<std::string>& below_root, bool create) {
  return walk_down(root, below_root, below_root.empty() ? 0 : below_root.size() - 1, create);
}

Result<std::string> read_all(int fd, std::size_t limit, bool& over_limit) {
  std::string bytes;
  char buffer[65536];
  over_limit = false;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(errno_text());
    }
    if (n == 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) {
      over_limit = true;
      return bytes;
    }
  }
}

constexpr const char* kFolderNotFile = "that path is a folder, not a file";

// The folder that holds a file the model named, and the file's name in it.
struct FileSlot {
  FileDescriptor parent;
  std::string name;
};

// Resolves the path and walks down to the folder that holds the file, from a fresh handle
// on the root; with `create`, missing folders are made on the way. A failed walk is
// reported after `walk_failure_prefix`.
Result<FileSlot> reach_file(std::string_view folder, std::string_view relative, bool create,
                            std::string_view walk_failure_prefix) {
  Result<Located> located = locate(folder, relative);
  if (!located) {
    return located.failure();
  }
  if (located->below_root.empty()) {
    return fail(kFolderNotFile);
  }
  Result<FileDescriptor> root = open_root_fd(located->root);
  if (!root) {
    return root.failure();
  }
  Result<FileDescriptor> parent = open_parent(*root, located->below_root, create);
  if (!parent) {
    return fail(std::string(walk_failure_prefix) + parent.error());
  }
  return FileSlot{std::move(parent).value(), located->below_root.back()};
}

// Opens the target for reading. A folder gives the folder text; anything else that cannot
// be opened gives "could not read the file: ...".
Result<FileDescriptor> open_for_reading(std::string_view folder, std::string_view relative) {
  Result<FileSlot> slot = reach_file(folder, relative, false, "could not read the file: ");
  if (!slot) {
    return slot.failure();
  }
  const int parent = slot->parent.get();
  const std::string& name = slot->name;
  const int fd =
      ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
      return fail(kFolderNotFile);
    }
    return fail("could not read the file: " + describe_errno(error));
  }
  FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return fail("could not read the file: " + errno_text());
  }
  if (S_ISDIR(info.st_mode)) {
    return fail(kFolderNotFile);
  }
  return file;
}

} // namespace

Result<fs::path> resolve_workspace_path(std::string_view folder, std::string_view relative) {
  Result<Located> located = locate(folder, relative);
  if (!located) {
    return located.failure();
  }
  return located->full;
}

Result<std::vector<WorkspaceEntry>> walk_workspace(std::string_view folder) {
  Result<fs::path> root_path = canonical_root(folder);
  if (!root_path) {
    return root_path.failure();
  }
  Result<FileDescriptor> root = open_root_fd(*root_path);
  if (!root) {
    return root.failure();
  }
  struct Pending {
    // The names as stored on disk, to walk down to the folder again.
    std::vector<std::string> names;
    std::string path;
  };
  std::vector<Pending> stack;
  stack.push_back({});
  std::vector<WorkspaceEntry> entries;
  while (!stack.empty() && entries.size() < kMaxWorkspaceEntries) {
    Pending folder_to_read = std::move(stack.back());
    stack.pop_back();
    // Reach the folder again name by name, refusing links, then list it.
    Result<FileDescriptor> reached =
        walk_down(*root, folder_to_read.names, folder_to_read.names.size(), false);
    if (!reached) {
      continue;
    }
    const int listing_fd = ::openat(reached->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) {
      continue;
    }
    DIR* dir = ::fdopendir(listing_fd);
    if (dir == nullptr) {
      ::close(listing_fd);
      continue;
    }
    while (entries.size() < kMaxWorkspaceEntries) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        break;
      }
      const std::string name = entry->d_name;
      if (name.empty() || name.front() == '.') {
        continue;
      }
      struct stat info {};
      if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      WorkspaceEntry item;
      const std::string shown = text::decode_utf8_lossy(name);
      item.path = folder_to_read.path.empty() ? shown : folder_to_read.path + "/" + shown;
      item.size = static_cast<std::uint64_t>(info.st_size);
      item.is_dir = S_ISDIR(info.st_mode);
      if (item.is_dir) {
        Pending below{folder_to_read.names, item.path};
        below.names.push_back(name);
        stack.push_back(std::move(below));
      }
      entries.push_back(std::move(item));
    }
    ::closedir(dir);
  }
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const WorkspaceEntry& a, const WorkspaceEntry& b) { return a.path < b.path; });
  return entries;
}

std::vector<std::string> workspace_listing_lines(const std::vector<WorkspaceEntry>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const WorkspaceEntry& entry : entries) {
    lines.push_back(entry.is_dir ? entry.path + "/"
                                 : entry.path + " (" + std::to_string(entry.size) + " bytes)");
  }
  return lines;
}

Result<std::string> read_workspace_bytes(std::string_view folder, std::string_view relative) {
  Result<FileDescriptor> file = open_for_reading(folder, relative);
  if (!file) {
    return file.failure();
  }
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) {
    return fail("could not read the file: " + errno_text());
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxWorkspaceDocumentBytes) {
    return fail("that file is too large to read");
  }
  bool over_limit = false;
  Result<std::string> bytes = read_all(file->get(), kMaxWorkspaceDocumentBytes, over_limit);
  if (!bytes) {
    return fail("could not read the file: " + bytes.error());
  }
  if (over_limit) {
    // The file grew after its size was looked at.
    return fail("that file is too large to read");
  }
  return bytes;
}

Result<std::string> read_workspace_text(std::string_view folder, std::string_view relative) {
  Result<FileDescriptor> file = open_for_reading(folder, relative);
  if (!file) {
    return file.failure();
  }
  // Enough bytes to hold one character more than is ever handed back; the rest of a
  // larger file is not read.
  constexpr std::size_t kEnoughBytes = (kMaxWorkspaceTextChars + 1) * 4;
  bool over_limit = false;
  Result<std::string> bytes = read_all(file->get(), kEnoughBytes, over_limit);
  if (!bytes) {
    return fail("could not read the file: " + bytes.error());
  }
  std::string_view text = *bytes;
  if (over_limit) {
    // Judge only the characters that can be handed back (and the one after them); a
    // sequence cut off by the read limit lies beyond them.
    text = text.substr(0, text::byte_offset_of_code_point(text, kMaxWorkspaceTextChars + 1));
  }
  if (!text::is_valid_utf8(text)) {
    return fail("could not read the file: stream did not contain valid UTF-8");
  }
  if (text::code_point_count(text) > kMaxWorkspaceTextChars) {
    return std::string(text::first_code_points(text, kMaxWorkspaceTextChars)) +
           "\n\n[File truncated \u2014 too long to include in full.]";
  }
  return std::string(text);
}

Result<bool> workspace_file_exists(std::string_view folder, std::string_view relative) {
  Result<Located> located = locate(folder, relative);
  if (!located) {
    return located.failure();
  }
  if (!located->exists) {
    return false;
  }
  // Whatever stands in the way now (the folder itself, a link put there since) is no file.
  Result<FileSlot> slot = reach_file(folder, relative, false, "");
  struct stat info {};
  return slot.ok() &&
         ::fstatat(slot->parent.get(), slot->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode);
}

Status write_workspace_bytes(std::string_view folder, std::string_view relative,
                             std::string_view content) {
  if (content.size() > kMaxWorkspaceWriteBytes) {
    return fail("that content is too large to write");
  }
  Result<FileSlot> slot = reach_file(folder, relative, true, "could not create folder: ");
  if (!slot) {
    return slot.failure();
  }
  const int parent = slot->parent.get();
  const std::string& name = slot->name;
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
    return fail(kFolderNotFile);
  }
  // Never through a link: the path was resolved above, so a link found now was put there
  // after the check.
  const int fd =
      ::openat(parent, name.c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EISDIR) {
      return fail(kFolderNotFile);
    }
    return fail("could not write the file: " + errno_text());
  }
  if (Status written = write_all_and_close(FileDescriptor(fd), content); !written) {
    return fail("could not write the file: " + written.error());
  }
  return {};
}

Status check_workspace_write(std::string_view folder, std::string_view relative,
                             std::uint64_t bytes) {
  if (bytes > kMaxWorkspaceWriteBytes) {
    return fail("that content is too large to write");
  }
  Result<Located> located = locate(folder, relative);
  if (!located) {
    return located.failure();
  }
  if (located->below_root.empty()) {
    return fail(kFolderNotFile);
  }
  Result<FileDescriptor> root = open_root_fd(located->root);
  if (!root) {
    return root.failure();
  }
  const std::vector<std::string>& names = located->below_root;
  FileDescriptor current(::fcntl(root->get(), F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) {
    return fail("could not create folder: " + errno_text());
  }
  // The folders that exist must be folders; the ones that do not must be nameable.
  std::size_t step = 0;
  for (; step + 1 < names.size(); ++step) {
    const int next =
        ::openat(current.get(), names[step].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int error = errno == ELOOP ? ENOTDIR : errno;
      if (error != ENOENT) {
        return fail("could not create folder: " + describe_errno(error));
      }
      break;
    }
    current = FileDescriptor(next);
  }
  for (std::size_t missing = step; missing + 1 < names.size(); ++missing) {
    if (names[missing].size() > NAME_MAX) {
      return fail("could not create folder: " + describe_errno(ENAMETOOLONG));
    }
  }
  if (names.back().size() > NAME_MAX) {
    return fail("could not write the file: " + describe_errno(ENAMETOOLONG));
  }
  struct stat info {};
  if (step + 1 == names.size() &&
      ::fstatat(current.get(), names.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(info.st_mode)) {
    return fail(kFolderNotFile);
  }
  return {};
}

bool confirm_workspace_write(AppHandle& app, std::string_view path, std::string_view verb,
                             std::uint64_t bytes) {
  std::string lower_verb(verb);
  for (char& c : lower_verb) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  MessageDialog dialog;
  dialog.title = std::string(verb) + " this file?";
  // The path is the model's: escaped, no line break, quotation mark or direction control in
  // it can make the question read as another one.
  dialog.message = "The assistant wants to " + lower_verb + " \u201C" +
                   text::visible_escapes(path) + "\u201D in your workspace folder (" +
                   std::to_string(bytes) + " bytes).";
  dialog.kind = DialogKind::info;
  dialog.buttons = {std::string(verb), "Cancel"};
  // Enter alone never writes.
  dialog.decline_by_default = true;
  // Closing the dialog answers with no label, which is not the verb.
  return app.dialogs().show_message(dialog) == verb;
}

namespace {

// The trimmed `path` of a call, or the text that answers a call that has no folder or no
// path to work with.
Result<std::string> named_path(const ToolContext& context, const json::Json& arguments) {
  if (!context.workspace_dir) {
    return fail("No workspace folder is set.");
  }
  std::string path = string_argument(arguments, "path");
  if (path.empty()) {
    return fail("No file path given.");
  }
  return path;
}

} // namespace

std::string run_list_workspace_files(const ToolContext& context, Channel& channel) {
  if (!context.workspace_dir) {
    return "No workspace folder is set.";
  }
  send_status(channel, "\U0001F4C1 Listing workspace files\u2026");
  Result<std::vector<WorkspaceEntry>> entries = walk_workspace(*context.workspace_dir);
  if (!entries) {
    return "Could not list the workspace: " + entries.error();
  }
  if (entries->empty()) {
    return "The workspace folder is empty.";
  }
  std::string listing;
  for (const std::string& line : workspace_listing_lines(*entries)) {
    if (!listing.empty()) {
      listing += '\n';
    }
    listing += line;
  }
  return listing;
}

std::string run_read_workspace_file(const ToolContext& context, Channel& channel,
                                    const json::Json& arguments) {
  Result<std::string> named = named_path(context, arguments);
  if (!named) {
    return named.error();
  }
  const std::string& path = *named;
  send_status(channel, "\U0001F4C4 Reading " + path + "\u2026");
  if (documents::is_document_name(path)) {
    Result<std::string> bytes = read_workspace_bytes(*context.workspace_dir, path);
    if (!bytes) {
      return read_result_text(bytes.failure(), path);
    }
    return read_result_text(documents::extract_document_text(path, *bytes), path);
  }
  return read_result_text(read_workspace_text(*context.workspace_dir, path), path);
}

std::string run_write_workspace_file(const ToolContext& context, Channel& channel,
                                     const json::Json& arguments) {
  Result<std::string> named = named_path(context, arguments);
  if (!named) {
    return named.error();
  }
  const std::string& path = *named;
  // The content goes to disk exactly as the model sent it.
  const std::string content = raw_string_argument(arguments, "content");
  Result<bool> exists = workspace_file_exists(*context.workspace_dir, path);
  if (!exists) {
    return "Cannot write " + path + ": " + exists.error();
  }
  // A write that cannot succeed is refused before the user is asked to allow it.
  if (Status ready = check_workspace_write(*context.workspace_dir, path, content.size()); !ready) {
    return "Cannot write " + path + ": " + ready.error();
  }
  const std::string verb = *exists ? "Overwrite" : "Create";
  // Without a shell to ask, nothing is written.
  const bool accepted =
      context.app != nullptr && confirm_workspace_write(*context.app, path, verb, content.size());
  if (!accepted) {
    send_status(channel, "\u270B Write declined: " + path);
    return "The user declined to write " + path +
           ". Do not try to write it again; continue without saving, or ask them what they'd "
           "prefer.";
  }
  send_status(channel, "\U0001F4BE Writing " + path + "\u2026");
  Status written = write_workspace_bytes(*context.workspace_dir, path, content);
  if (!written) {
    return "Could not write " + path + ": " + written.error();
  }
  return "Wrote " + std::to_string(content.size()) + " bytes to " + path + ".";
}

} // namespace quenbrix::tools
