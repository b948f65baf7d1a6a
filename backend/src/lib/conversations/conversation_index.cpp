#include "conversations/conversation_index.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>

#include "conversations/conversation_store.h"
#include "conversations/owned_files.h"
#include "storage/atomic_write.h"
#include "storage/file_error.h"
#include "storage/safe_id.h"
#include "storage/text_file.h"
#include "text/unicode_text.h"
#include "json/json_writer.h"

namespace quenbrix {

namespace fs = std::filesystem;

namespace {

// Which file an index path named when it was last read or written. Every write replaces the
// file by a rename, so a changed file shows up as another inode, size or time stamp.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

// Only a regular file can be the store's index: a link, a folder or a pipe under the name
// is someone else's.
std::optional<FileIdentity> identify(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// The index as last read or written, with each entry's compact text, so that a save neither
// parses nor re-encodes the entries of the other conversations. It is used only while the
// file still is the one it was taken from.
struct IndexSnapshot {
  FileIdentity identity;
  std::vector<ConversationMeta> entries;
  std::vector<std::string> texts;
};

// The index file as found: its snapshot when it is the store's own.
struct TakenIndex {
  IndexState state = IndexState::missing;
  IndexSnapshot snapshot;
};

class IndexCache {
public:
  // The snapshot of the file as it is now, moved out of the cache. A file that is not a
  // list of conversation entries is no index of the store's: foreign.
  TakenIndex take(const fs::path& index_path) {
    const std::optional<FileIdentity> identity = identify(index_path);
    {
      std::lock_guard guard(mutex_);
      auto found = snapshots_.find(index_path);
      if (found != snapshots_.end()) {
        IndexSnapshot snapshot = std::move(found->second);
        snapshots_.erase(found);
        if (identity && snapshot.identity == *identity) {
          return {IndexState::ours, std::move(snapshot)};
        }
      }
    }
    if (!identity) {
      return {entry_exists(index_path) ? IndexState::foreign : IndexState::missing, {}};
    }
    const std::optional<std::string> text = read_utf8_file(index_path, Links::refuse);
    if (!text) {
      return {IndexState::foreign, {}};
    }
    Result<std::vector<ConversationMeta>> entries =
        json::read_text<std::vector<ConversationMeta>>(*text);
    if (!entries) {
      return {IndexState::foreign, {}};
    }
    IndexSnapshot snapshot{*identity, std::move(entries).value(), {}};
    snapshot.texts.reserve(snapshot.entries.size());
    for (const ConversationMeta& entry : snapshot.entries) {
      snapshot.texts.push_back(json::write_record_compact(entry));
    }
    // The file may have been replaced while it was read; then the snapshot is not kept.
    if (identify(index_path) != identity) {
      snapshot.identity = FileIdentity{};
    }
    return {IndexState::ours, std::move(snapshot)};
  }

  void put(const fs::path& index_path, IndexSnapshot snapshot) {
    std::lock_guard guard(mutex_);
    snapshots_.insert_or_assign(index_path, std::move(snapshot));
  }

  // Puts a taken snapshot back, unless a newer one was put meanwhile.
  void give_back(const fs::path& index_path, IndexSnapshot&& snapshot) {
    std::lock_guard guard(mutex_);
    snapshots_.try_emplace(index_path, std::move(snapshot));
  }

private:
  std::mutex mutex_;
  std::map<fs::path, IndexSnapshot> snapshots_;
};

IndexCache& index_cache() {
  static IndexCache cache;
  return cache;
}

fs::path index_path_of(const fs::path& folder) {
  return folder / kIndexFileName;
}

// Writes the snapshot's entries and keeps it as the cached state of the new file.
void write_snapshot(const fs::path& folder, IndexSnapshot snapshot) {
  std::size_t total = 2;
  for (const std::string& text : snapshot.texts) {
    total += text.size() + 1;
  }
  std::string bytes;
  bytes.reserve(total);
  bytes += '[';
  for (std::size_t i = 0; i < snapshot.texts.size(); ++i) {
    if (i > 0) {
      bytes += ',';
    }
    bytes += snapshot.texts[i];
  }
  bytes += ']';
  const fs::path path = index_path_of(folder);
  if (!write_atomic(path, bytes)) {
    return;
  }
  const std::optional<FileIdentity> identity = identify(path);
  if (!identity) {
    return;
  }
  snapshot.identity = *identity;
  index_cache().put(path, std::move(snapshot));
}

} // namespace

std::vector<ConversationMeta> read_conversation_index(const fs::path& folder) {
  const fs::path path = index_path_of(folder);
  TakenIndex taken = index_cache().take(path);
  if (taken.state != IndexState::ours) {
    return {};
  }
  std::vector<ConversationMeta> entries = taken.snapshot.entries;
  index_cache().give_back(path, std::move(taken.snapshot));
  return entries;
}

IndexState conversation_index_state(const fs::path& folder) {
  const fs::path path = index_path_of(folder);
  TakenIndex taken = index_cache().take(path);
  if (taken.state == IndexState::ours) {
    index_cache().give_back(path, std::move(taken.snapshot));
  }
  return taken.state;
}

namespace {

// Whether the id's safe form is `file_id`, without building it.
bool sanitizes_to(std::string_view id, std::string_view file_id) {
  std::size_t at = 0;
  for (const char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      if (at == file_id.size() || file_id[at] != c) {
        return false;
      }
      ++at;
    }
  }
  return at == file_id.size();
}

} // namespace

std::vector<std::string> index_ids_of_file(const fs::path& folder, std::string_view file_id) {
  const fs::path path = index_path_of(folder);
  TakenIndex taken = index_cache().take(path);
  if (taken.state != IndexState::ours) {
    return {};
  }
  std::vector<std::string> ids;
  for (const ConversationMeta& entry : taken.snapshot.entries) {
    if (sanitizes_to(entry.id, file_id)) {
      ids.push_back(entry.id);
    }
  }
  index_cache().give_back(path, std::move(taken.snapshot));
  return ids;
}

void write_conversation_index(const fs::path& folder,
                              const std::vector<ConversationMeta>& entries) {
  const fs::path path = index_path_of(folder);
  TakenIndex taken = index_cache().take(path);
  if (taken.state == IndexState::foreign) {
    return;
  }
  IndexSnapshot snapshot{{}, entries, {}};
  snapshot.texts.reserve(entries.size());
  for (const ConversationMeta& entry : entries) {
    snapshot.texts.push_back(json::write_record_compact(entry));
  }
  write_snapshot(folder, std::move(snapshot));
}

void upsert_index_entry(const fs::path& folder, const ConversationMeta& entry) {
  TakenIndex taken = index_cache().take(index_path_of(folder));
  if (taken.state == IndexState::foreign) {
    return;
  }
  IndexSnapshot& snapshot = taken.snapshot;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < snapshot.entries.size(); ++i) {
    if (snapshot.entries[i].id != entry.id) {
      if (kept != i) {
        snapshot.entries[kept] = std::move(snapshot.entries[i]);
        snapshot.texts[kept] = std::move(snapshot.texts[i]);
      }
      ++kept;
    }
  }
  snapshot.entries.resize(kept);
  snapshot.texts.resize(kept);
  snapshot.entries.push_back(entry);
  snapshot.texts.push_back(json::write_record_compact(entry));
  write_snapshot(folder, std::move(snapshot));
}

void remove_index_entry(const fs::path& folder, std::string_view id) {
  const fs::path path = index_path_of(folder);
  TakenIndex taken = index_cache().take(path);
  if (taken.state != IndexState::ours) {
    return;
  }
  IndexSnapshot* snapshot = &taken.snapshot;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < snapshot->entries.size(); ++i) {
    if (snapshot->entries[i].id != id) {
      if (kept != i) {
        snapshot->entries[kept] = std::move(snapshot->entries[i]);
        snapshot->texts[kept] = std::move(snapshot->texts[i]);
      }
      ++kept;
    }
  }
  if (kept == snapshot->entries.size()) {
    index_cache().put(path, std::move(*snapshot));
    return;
  }
  snapshot->entries.resize(kept);
  snapshot->texts.resize(kept);
  write_snapshot(folder, std::move(*snapshot));
}

namespace {

// Only regular files count: a pipe would block its reader, and a folder or a link is
// nothing the store wrote.
bool is_regular_entry(DIR* directory, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) {
    return entry.d_type == DT_REG;
  }
  struct stat info {};
  return ::fstatat(::dirfd(directory), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode);
}

} // namespace

Result<std::unordered_set<std::string>> collect_conversation_stems(const fs::path& folder) {
  // Read with the plain directory calls: a listing of thousands of entries should not build
  // a path object for each one.
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) {
    return fail(describe_errno(errno));
  }
  std::unordered_set<std::string> stems;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == kIndexFileName) {
      continue;
    }
    std::optional<std::string> stem = json_stem(name);
    if (stem && text::is_valid_utf8(*stem) && is_regular_entry(directory, *entry)) {
      stems.insert(std::move(*stem));
    }
  }
  const int error = errno;
  ::closedir(directory);
  if (error != 0) {
    return fail(describe_errno(error));
  }
  return stems;
}

ReconciledIndex reconcile_conversation_index(const fs::path& folder,
                                             const std::unordered_set<std::string>& stems,
                                             std::vector<ConversationMeta> index) {
  ReconciledIndex result;
  std::vector<ConversationMeta> kept;
  kept.reserve(index.size());
  std::unordered_set<std::string_view> covered;
  covered.reserve(index.size());
  std::unordered_set<std::string> ids; // a hand-edited index may name one id twice
  ids.reserve(index.size());
  std::string stem; // reused: ids are mostly too long for the small-string buffer
  for (ConversationMeta& entry : index) {
    stem = filter_id_chars(entry.id);
    const auto file = stem.empty() || names_index(stem) ? stems.end() : stems.find(stem);
    if (file != stems.end() && ids.insert(entry.id).second) {
      if (covered.insert(*file).second) {
        result.stems.push_back(*file);
      }
      kept.push_back(std::move(entry));
    } else {
      result.changed = true;
    }
  }
  std::vector<std::string_view> missing;
  for (const std::string& name : stems) {
    if (covered.count(name) == 0) {
      missing.push_back(name);
    }
  }
  // Files the index lacks are added in name order, so that ties come out the same each time.
  std::sort(missing.begin(), missing.end());
  for (const std::string_view name : missing) {
    std::optional<ConversationHeader> header = read_own_header(folder, name);
    if (!header || !ids.insert(header->id).second) {
      continue;
    }
    kept.push_back(meta_of(*header));
    result.stems.push_back(name);
    result.changed = true;
  }
  // Sorting positions rather than records keeps the many moves cheap.
  std::vector<std::size_t> order(kept.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&kept](std::size_t a, std::size_t b) {
    return kept[a].updated_at > kept[b].updated_at;
  });
  result.entries.reserve(kept.size());
  for (const std::size_t i : order) {
    result.entries.push_back(std::move(kept[i]));
  }
  return result;
}

std::vector<fs::path> stored_conversation_files(const fs::path& folder) {
  std::vector<fs::path> found;
  if (conversation_index_state(folder) == IndexState::ours) {
    found.push_back(index_path_of(folder));
  }
  Result<std::unordered_set<std::string>> stems = collect_conversation_stems(folder);
  if (!stems) {
    return found;
  }
  const ReconciledIndex listed =
      reconcile_conversation_index(folder, *stems, read_conversation_index(folder));
  for (const std::string_view stem : listed.stems) {
    found.push_back(folder / (std::string(stem) + ".json"));
  }
  return found;
}

} // namespace quenbrix
