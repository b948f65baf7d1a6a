#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "conversations/conversation_records.h"
#include "core/result.h"

// index.json: a cache of the conversation files for the sidebar, compact JSON, checked and
// repaired at every listing. Callers hold lock_history(folder) around a read-change-write.
namespace quenbrix {

// What stands under "index.json": nothing, the store's own index (a regular file that
// reads as a list of conversation entries), or anything else, which is the user's and is
// never written over: the store then does without an index.
enum class IndexState { missing, ours, foreign };
IndexState conversation_index_state(const std::filesystem::path& folder);

// The index as stored; empty when it is missing or not the store's.
std::vector<ConversationMeta> read_conversation_index(const std::filesystem::path& folder);

// The ids of the index's entries whose file is "{file_id}.json".
std::vector<std::string> index_ids_of_file(const std::filesystem::path& folder,
                                           std::string_view file_id);

// Replaces the index; failures are dropped (the next listing rebuilds what is missing).
void write_conversation_index(const std::filesystem::path& folder,
                              const std::vector<ConversationMeta>& entries);

// Drops every entry with this id and appends the new one; writes even when nothing changed.
void upsert_index_entry(const std::filesystem::path& folder, const ConversationMeta& entry);

// Drops every entry with this (unsanitized) id; writes only when one was dropped.
void remove_index_entry(const std::filesystem::path& folder, std::string_view id);

// The stems of the regular files "{stem}.json" directly inside the folder whose stem is
// valid UTF-8, "index.json" left out; links, folders and pipes are not looked at. A folder
// or entry that cannot be read gives the file error's text.
Result<std::unordered_set<std::string>>
collect_conversation_stems(const std::filesystem::path& folder);

struct ReconciledIndex {
  std::vector<ConversationMeta> entries; // newest `updated_at` first
  bool changed = false;                  // an entry was dropped or added
  // The stems of the files behind the entries, each once; views into the stems passed in.
  std::vector<std::string_view> stems;
};

// Keeps the entries whose file exists (each id once), adds the files the index lacks that
// are conversations of the store's own (owned_files.h), and sorts by `updated_at`
// descending, stably.
ReconciledIndex reconcile_conversation_index(const std::filesystem::path& folder,
                                             const std::unordered_set<std::string>& stems,
                                             std::vector<ConversationMeta> index);

// The store's own files directly inside the history folder, by the listing's rule: the
// index when it is the store's, and the file behind every conversation a listing would
// show (named by that index, or read as a conversation named after its own id). Moving the
// folder and deleting all data take exactly these, so that what the sidebar showed is what
// they act on.
std::vector<std::filesystem::path> stored_conversation_files(const std::filesystem::path& folder);

} // namespace quenbrix
