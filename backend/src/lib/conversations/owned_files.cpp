/*
 * Decides which files of a folder may be treated as stored conversations, using both the file's
 * own text and the index. Either kind of evidence is enough for a conversation to claim its own
 * file. The check before a write goes from the directory entry to the index, and parses the file
 * only when those have not settled the matter.
 */
#include "conversations/owned_files.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "conversations/conversation_index.h"
#include "conversations/conversation_store.h"
#include "storage/file_error.h"
#include "storage/text_file.h"

namespace quenbrix {

namespace fs = std::filesystem;

namespace {

fs::path file_of(const fs::path& folder, std::string_view stem) {
  return folder / (std::string(stem) + ".json");
}

// The store writes conversations as objects; the reader would also take an array of the
// values in order, which no file of the store's is.
bool is_object_text(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

} // namespace

std::optional<ConversationHeader> read_own_header(const fs::path& folder, std::string_view stem) {
  const std::optional<std::string> text = read_utf8_file(file_of(folder, stem), Links::refuse);
  if (!text || !is_object_text(*text)) {
    return std::nullopt;
  }
  Result<ConversationHeader> header = json::read_text<ConversationHeader>(*text);
  if (!header) {
    return std::nullopt;
  }
  // The id found inside is turned back into a file name and compared with the stem. A copy named
  // "a (1).json" whose id maps to "a" therefore gives no header.
  const Result<std::string> own_stem = conversation_file_id(header->id);
  if (!own_stem || *own_stem != stem) {
    return std::nullopt;
  }
  return std::move(header).value();
}

Status check_conversation_file_free(const fs::path& folder, std::string_view file_id,
                                    std::string_view id) {
  const fs::path path = file_of(folder, file_id);
  const std::string name = std::string(file_id) + ".json";
  struct stat info {};
  // lstat looks at a link itself, so a dangling link counts as a taken name and not as a missing
  // file.
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? Status{} : fail(describe_errno(errno));
  }
  if (S_ISDIR(info.st_mode)) {
    return fail(describe_errno(EISDIR));
  }
  const bool regular = S_ISREG(info.st_mode);
  const std::vector<std::string> indexed = index_ids_of_file(folder, file_id);
  // An index entry settles it without reading the file, so a conversation may replace its own file
  // even when that text no longer parses.
  if (regular && std::find(indexed.begin(), indexed.end(), id) != indexed.end()) {
    return {};
  }
  const std::optional<ConversationHeader> header =
      regular ? read_own_header(folder, file_id) : std::nullopt;
  if (header && header->id == id) {
    return {};
  }
  if (header || !indexed.empty()) {
    return fail("another conversation is stored under the file name " + name);
  }
  return fail("the history folder holds a file named " + name +
              " that is not a saved conversation; it is left as it is");
}

} // namespace quenbrix
