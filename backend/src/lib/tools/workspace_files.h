#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/app_handle.h"
#include "host/channel.h"
#include "tools/tool_executor.h"
#include "json/decoder.h"

// The workspace folder tools. Every path comes from the model and is taken relative to the
// folder; nothing outside the folder is ever read or written: not through "..", absolute
// paths, links inside the folder that point outside, nor a dangling link aimed outside.
// Files are opened by walking down from the folder one name at a time without following
// links, so a link swapped in after the check cannot redirect the operation either.
namespace quenbrix::tools {

inline constexpr std::size_t kMaxWorkspaceEntries = 400;
inline constexpr std::uint64_t kMaxWorkspaceDocumentBytes = 2'097'152;
inline constexpr std::uint64_t kMaxWorkspaceWriteBytes = 2'097'152;
inline constexpr std::size_t kMaxWorkspaceTextChars = 200'000;

struct WorkspaceEntry {
  // Relative to the folder, "/" between names; names that are not UTF-8 carry U+FFFD.
  std::string path;
  // As the listing reports it for the entry itself (a link is not followed).
  std::uint64_t size = 0;
  // Only for a real folder; a link is never a folder here, whatever it points to.
  bool is_dir = false;
};

// The folder's canonical path joined with the cleaned names of `relative`, after checking
// that it stays inside the folder (links followed, a dangling link's target included).
Result<std::filesystem::path> resolve_workspace_path(std::string_view folder,
                                                     std::string_view relative);

// At most 400 entries, depth first; the walk stops at the 400th and then sorts by path.
// Names starting with "." are skipped and links are never entered.
Result<std::vector<WorkspaceEntry>> walk_workspace(std::string_view folder);

// "{path}/" for a folder, "{path} ({size} bytes)" for anything else.
std::vector<std::string> workspace_listing_lines(const std::vector<WorkspaceEntry>& entries);

// The whole file, at most 2 MiB.
Result<std::string> read_workspace_bytes(std::string_view folder, std::string_view relative);

// The file's UTF-8 text, cut at 200,000 characters with a note.
Result<std::string> read_workspace_text(std::string_view folder, std::string_view relative);

// True for an existing regular file (links followed).
Result<bool> workspace_file_exists(std::string_view folder, std::string_view relative);

// Creates missing folders and creates or replaces the file in place.
Status write_workspace_bytes(std::string_view folder, std::string_view relative,
                             std::string_view content);

// Whether a write of `bytes` to the path could succeed, judged before the user is asked:
// the size, a folder at the path, a file where a parent folder must be, a name too long.
// The failure is the text the write itself would give.
Status check_workspace_write(std::string_view folder, std::string_view relative,
                             std::uint64_t bytes);

// Asks the user through a native dialog, the path shown with its invisible characters and
// quotation marks escaped and Cancel the default; blocks until they answer. True only when the
// verb's button ("Create" or "Overwrite") was chosen.
bool confirm_workspace_write(AppHandle& app, std::string_view path, std::string_view verb,
                             std::uint64_t bytes);

// The three tools as the executor runs them.
std::string run_list_workspace_files(const ToolContext& context, Channel& channel);
std::string run_read_workspace_file(const ToolContext& context, Channel& channel,
                                    const json::Json& arguments);
std::string run_write_workspace_file(const ToolContext& context, Channel& channel,
                                     const json::Json& arguments);

} // namespace quenbrix::tools
