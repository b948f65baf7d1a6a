/*
 * Saves, lists, loads and deletes the conversations kept as files in a history folder, and turns
 * each result into a command's answer. The command functions unpack arguments, call the storage
 * function and hand back its failure or its value. Each storage function first shares the history
 * location. Saving, listing and deleting then hold the folder's lock while they change the
 * conversation file, its assets and the index, so these stay in step. Loading reads one file and
 * puts its images back.
 */
#include "conversations/conversation_commands.h"

#include "chat/compaction.h"
#include "conversations/conversation_assets.h"
#include "conversations/conversation_index.h"
#include "conversations/conversation_store.h"
#include "conversations/owned_files.h"
#include "settings/app_settings.h"
#include "storage/atomic_write.h"
#include "storage/file_error.h"
#include "storage/text_file.h"
#include "text/unicode_text.h"
#include "json/json_writer.h"

#include <optional>
#include <string>

namespace quenbrix {

namespace fs = std::filesystem;

Result<bool> save_conversation(const AppHandle& app, const Conversation& conversation) {
  const std::shared_lock location = share_history_location();
  Result<AppSettings> settings = load_settings(app);
  if (!settings) {
    return settings.failure();
  }
  if (!settings->save_history) {
    return false;
  }
  Result<fs::path> folder = conversations_dir(app, settings->history_dir);
  if (!folder) {
    return folder.failure();
  }
  Result<std::string> file_id = conversation_file_id(conversation.id);
  if (!file_id) {
    return file_id.failure();
  }
  // The page starts one save before the chat turn and another after it without waiting for
  // the first; holding the folder's lock keeps each save's file and index change whole.
  const std::unique_lock lock = lock_history(*folder);
  // Checked under the lock and before anything is written, so a refusal leaves neither asset files
  // nor a changed index behind.
  if (Status free = check_conversation_file_free(*folder, *file_id, conversation.id); !free) {
    return free.failure();
  }
  // Assets go to disk before the conversation file that names them, so a failure in between leaves
  // an unused asset rather than a reference to nothing.
  Result<json::Json> messages = externalize_assets(conversation.messages, *folder, *file_id);
  if (!messages) {
    return messages.failure();
  }
  const Conversation stored{conversation.id, conversation.title, conversation.updated_at,
                            std::move(messages).value(), conversation.project_id};
  if (Status written =
          write_atomic(*folder / (*file_id + ".json"), json::write_record_compact(stored));
      !written) {
    return written.failure();
  }
  // Comes last, so the index never gains an entry for a file that failed to be written. Its
  // outcome is not reported: a conversation the index lacks is picked up from its file by the next
  // listing.
  upsert_index_entry(*folder, meta_of(conversation));
  return true;
}

Result<std::vector<ConversationMeta>> list_conversations(const AppHandle& app) {
  const std::shared_lock location = share_history_location();
  Result<fs::path> folder = current_conversations_dir(app);
  if (!folder) {
    return folder.failure();
  }
  const std::unique_lock lock = lock_history(*folder);
  // A failed folder read must end the call here: an empty set of stems would make the reconciling
  // step drop every entry and the shortened index would be written.
  Result<std::unordered_set<std::string>> stems = collect_conversation_stems(*folder);
  if (!stems) {
    return stems.failure();
  }
  ReconciledIndex reconciled =
      reconcile_conversation_index(*folder, *stems, read_conversation_index(*folder));
  // Set when entries were dropped or added, not when they were only reordered, so the answer can
  // be sorted newest first while the file keeps another order.
  if (reconciled.changed) {
    write_conversation_index(*folder, reconciled.entries);
  }
  return std::move(reconciled.entries);
}

Result<Conversation> load_conversation(const AppHandle& app, std::string_view id) {
  const std::shared_lock location = share_history_location();
  Result<fs::path> path = conversation_path(app, id);
  if (!path) {
    return path.failure();
  }
  Result<std::string> bytes = read_file_bytes(*path, Links::refuse);
  if (!bytes) {
    return bytes.failure();
  }
  if (!text::is_valid_utf8(*bytes)) {
    return fail("stream did not contain valid UTF-8");
  }
  Result<Conversation> conversation = json::read_text<Conversation>(*bytes);
  if (!conversation) {
    return conversation;
  }
  // The parent of the conversation file is the history folder whose assets the save wrote.
  inline_assets(conversation->messages, path->parent_path());
  return conversation;
}

Status delete_conversation(const AppHandle& app, std::string_view id) {
  const std::shared_lock location = share_history_location();
  Result<fs::path> folder = current_conversations_dir(app);
  Result<std::string> file_id = conversation_file_id(id);
  // Declared out here so that the lock, once taken, lasts until the file itself is removed; it
  // stays empty when the folder or the file id failed.
  std::unique_lock<std::mutex> lock;
  // The file under this conversation's name may hold another conversation or a file of the
  // user's; those, and the assets and summary of another conversation, stay.
  bool ours = true;
  if (folder && file_id) {
    lock = lock_history(*folder);
    // Any failure of the check counts as not ours, so in doubt the files are kept.
    ours = check_conversation_file_free(*folder, *file_id, id).ok();
  }
  if (ours) {
    chat::remove_compaction(app, std::string(id));
  }
  if (folder && file_id) {
    if (ours) {
      delete_conversation_assets(*folder, *file_id);
    }
    // Done even when the file is not ours, because entries are matched by their whole id. The ids
    // "a.b" and "ab" both reduce to the file id "ab", yet removing "a.b" leaves the entry of "ab".
    remove_index_entry(*folder, id);
  }
  Result<fs::path> path = conversation_path(app, id);
  if (!path) {
    return path.failure();
  }
  if (!ours) {
    return {};
  }
  std::error_code error;
  fs::remove(*path, error);
  // A file already gone counts as deleted, so deleting twice succeeds.
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail(describe_file_error(error));
  }
  return {};
}

CommandAnswer save_conversation_command(const CommandArgs& args, CommandEnv& env) {
  Result<bool> saved = save_conversation(*env.app, args.record<Conversation>("conversation"));
  if (!saved) {
    return saved.failure();
  }
  return json::OrderedJson(*saved);
}

namespace {

// A project id as the page reads it: its text, or null for none.
void append_project_id(std::string& text, const std::optional<std::string>& project_id) {
  // An id that is present but empty is written as an empty string, not as null.
  if (project_id) {
    json::append_quoted(text, *project_id);
  } else {
    text += "null";
  }
}

} // namespace

// The 64 bytes per entry cover the fixed text: 45 for keys, commas and braces, 6 for the quotes of
// three fields, and 4 for a null project id make 55. Escaped characters may need more, and then
// the string simply grows.
std::string listing_text(const std::vector<ConversationMeta>& entries) {
  std::size_t size = 2;
  for (const ConversationMeta& entry : entries) {
    size += entry.id.size() + entry.title.size() + entry.updated_at.size() + 64 +
            (entry.project_id ? entry.project_id->size() : 0);
  }
  std::string text;
  text.reserve(size);
  text += '[';
  for (const ConversationMeta& entry : entries) {
    // A size of 1 means only the opening bracket is there, so the first entry gets no comma; an
    // empty list comes out as "[]".
    text += text.size() == 1 ? "{\"id\":" : ",{\"id\":";
    json::append_quoted(text, entry.id);
    text += ",\"title\":";
    json::append_quoted(text, entry.title);
    text += ",\"updated_at\":";
    json::append_quoted(text, entry.updated_at);
    text += ",\"project_id\":";
    append_project_id(text, entry.project_id);
    text += '}';
  }
  text += ']';
  return text;
}

// The keys are spelled out by hand, so a field added to the record reaches the page only once it
// is added here too.
std::string conversation_text(const Conversation& conversation) {
  std::string text = "{\"id\":";
  json::append_quoted(text, conversation.id);
  text += ",\"title\":";
  json::append_quoted(text, conversation.title);
  text += ",\"updated_at\":";
  json::append_quoted(text, conversation.updated_at);
  text += ",\"messages\":";
  json::append_compact(text, conversation.messages);
  text += ",\"project_id\":";
  append_project_id(text, conversation.project_id);
  text += '}';
  return text;
}

CommandAnswer list_conversations_command(const CommandArgs&, CommandEnv& env) {
  Result<std::vector<ConversationMeta>> listed = list_conversations(*env.app);
  if (!listed) {
    return listed.failure();
  }
  // Written straight from the entries: 10,000 of them built as a JSON value first took as
  // long again as the listing itself.
  return json::Outgoing::written(listing_text(*listed));
}

CommandAnswer load_conversation_command(const CommandArgs& args, CommandEnv& env) {
  Result<Conversation> conversation = load_conversation(*env.app, args.string("id"));
  if (!conversation) {
    return conversation.failure();
  }
  // Written straight from the record: its messages (60 MB with images) are not copied into a
  // JSON value of the answer first.
  return json::Outgoing::written(conversation_text(*conversation));
}

CommandAnswer delete_conversation_command(const CommandArgs& args, CommandEnv& env) {
  if (Status deleted = delete_conversation(*env.app, args.string("id")); !deleted) {
    return deleted.failure();
  }
  return json::OrderedJson(nullptr);
}

} // namespace quenbrix
