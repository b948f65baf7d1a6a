/*
 * Keeps the remembered facts in one JSON file and answers the commands that list, add and delete
 * them. Adding and deleting both run through change_memories, which holds the lock of the file's
 * path from load to save, so two changes in this process cannot overwrite each other. Listing
 * loads the file without that lock. A command that succeeds answers with the whole list as compact
 * JSON, while the file gets the same items indented.
 */
#include "memories/memories.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "storage/atomic_write.h"
#include "storage/data_dir.h"
#include "storage/file_error.h"
#include "storage/path_locks.h"
#include "storage/text_file.h"
#include "storage/unreadable_copy.h"
#include "text/case_mapping.h"
#include "text/unicode_text.h"
#include "json/json_writer.h"

namespace quenbrix {

// Built once, at the first call. created_at is not a required field, so an item stored without it
// still loads.
const json::RecordSchema<MemoryItem>& json::RecordTraits<MemoryItem>::schema() {
  static const RecordSchema<MemoryItem> schema{"MemoryItem",
                                               {
                                                   required_field("id", &MemoryItem::id),
                                                   required_field("text", &MemoryItem::text),
                                                   field("created_at", &MemoryItem::created_at),
                                               }};
  return schema;
}

namespace {

using MemoryList = std::vector<MemoryItem>;

// One load-change-save of the list, serialized with every other change in this process.
Result<MemoryList> change_memories(const AppHandle& app,
                                   const std::function<void(MemoryList&)>& change) {
  Result<std::filesystem::path> path = memories_path(app);
  if (!path) {
    return path.failure();
  }
  const std::unique_lock lock = lock_store(*path);
  // Loading has to happen under the lock, or the change would start from a list another thread is
  // about to replace. A failed load returns before the change and the save, so a file with
  // unexpected JSON stays as it is.
  Result<MemoryList> memories = load_memories(app);
  if (!memories) {
    return memories;
  }
  change(*memories);
  if (Status saved = save_memories(app, *memories); !saved) {
    return saved.failure();
  }
  return memories;
}

// The id made from the time, the count and the position repeats after a deletion within
// the same millisecond, or when the clock went back; a taken one gets "-2", "-3", ...,
// which no id of the usual form ends in.
std::string unused_id(const std::unordered_set<std::string>& taken, const std::string& wanted) {
  // With "mem-5-0-0" taken the result is "mem-5-0-0-2", and if that is taken too, "mem-5-0-0-3".
  std::string id = wanted;
  for (int n = 2; taken.count(id) != 0; ++n) {
    id = wanted + "-" + std::to_string(n);
  }
  return id;
}

CommandAnswer list_answer(const Result<MemoryList>& memories) {
  if (!memories) {
    return memories.failure();
  }
  return json::Outgoing::written(memories_text(*memories, false));
}

} // namespace

Result<std::filesystem::path> memories_path(const AppHandle& app) {
  return app_data_path(app, "memories.json");
}

Result<std::vector<MemoryItem>> load_memories(const AppHandle& app) {
  Result<std::filesystem::path> path = memories_path(app);
  if (!path) {
    return path.failure();
  }
  const std::optional<std::string> text = read_utf8_file(*path);
  // No text gives an empty list even when a file is there, which is why save_memories deals with
  // such a file before replacing it.
  if (!text) {
    return MemoryList{};
  }
  return json::read_text<MemoryList>(*text);
}

std::string memories_text(const std::vector<MemoryItem>& memories, bool pretty) {
  // The code below would put a line break between the brackets in the indented form.
  if (memories.empty()) {
    return "[]";
  }
  // An estimate that spares regrowth. The indented form spends 60 bytes per item on keys, quotes,
  // spacing and the comma, so 72 leaves some room for escapes; more of them just make the string
  // grow.
  std::size_t size = 2;
  for (const MemoryItem& item : memories) {
    size += item.id.size() + item.text.size() + item.created_at.size() + 72;
  }
  std::string out;
  out.reserve(size);
  const char* const open = pretty ? "\n  {\n    \"id\": " : "{\"id\":";
  const char* const text = pretty ? ",\n    \"text\": " : ",\"text\":";
  const char* const created = pretty ? ",\n    \"created_at\": " : ",\"created_at\":";
  const char* const close = pretty ? "\n  }" : "}";
  out += '[';
  for (std::size_t i = 0; i < memories.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += open;
    json::append_quoted(out, memories[i].id);
    out += text;
    json::append_quoted(out, memories[i].text);
    out += created;
    json::append_quoted(out, memories[i].created_at);
    out += close;
  }
  out += pretty ? "\n]" : "]";
  return out;
}

Status save_memories(const AppHandle& app, const std::vector<MemoryItem>& memories) {
  const std::string bytes = memories_text(memories, true);
  Result<std::filesystem::path> path = memories_path(app);
  if (!path) {
    return path.failure();
  }
  // Must come before the write, which replaces the old bytes. If it fails, nothing is written.
  if (Status kept = keep_unreadable_aside(*path); !kept) {
    return kept;
  }
  return write_atomic(*path, bytes);
}

std::string millis_text(std::chrono::system_clock::time_point time) {
  const std::chrono::system_clock::time_point epoch{};
  // Checked before the conversion, which rounds toward zero and would turn half a millisecond
  // before 1970 into "0".
  if (time < epoch) {
    return "";
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time - epoch);
  return std::to_string(millis.count());
}

std::string now_millis_text() {
  return millis_text(std::chrono::system_clock::now());
}

Result<std::vector<MemoryItem>> add_memories(const AppHandle& app,
                                             const std::vector<std::string>& texts,
                                             const MemoryClock& clock) {
  return change_memories(app, [&](MemoryList& memories) {
    // Read once, so all items of one call carry the same time and their ids differ by count and
    // position. With 3 stored items, time 1000 and two new texts, the ids are "mem-1000-3-0" and
    // "mem-1000-4-1".
    const std::string time = millis_text(clock());
    std::vector<std::string> lowered;
    lowered.reserve(memories.size() + texts.size());
    std::unordered_set<std::string> ids;
    for (const MemoryItem& item : memories) {
      lowered.push_back(text::to_lower_full(item.text));
      ids.insert(item.id);
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::string fact = text::trim(texts[i]);
      if (fact.empty()) {
        continue;
      }
      std::string fact_lowered = text::to_lower_full(fact);
      // The lower-cased texts grow along with the list, so "Likes tea" and " likes TEA " in one
      // call add one item.
      if (std::find(lowered.begin(), lowered.end(), fact_lowered) != lowered.end()) {
        continue;
      }
      std::string id = unused_id(ids, "mem-" + time + "-" + std::to_string(memories.size()) + "-" +
                                          std::to_string(i));
      // Has to precede the next line, which moves the id away.
      ids.insert(id);
      memories.push_back({std::move(id), std::move(fact), time});
      lowered.push_back(std::move(fact_lowered));
    }
  });
}

Result<std::vector<MemoryItem>> delete_memory(const AppHandle& app, const std::string& id) {
  return change_memories(app, [&](MemoryList& memories) {
    const auto found = std::find_if(memories.begin(), memories.end(),
                                    [&](const MemoryItem& item) { return item.id == id; });
    // An unknown id leaves the list as it was and is no failure.
    if (found != memories.end()) {
      memories.erase(found);
    }
  });
}

CommandAnswer list_memories_command(const CommandArgs&, CommandEnv& env) {
  return list_answer(load_memories(*env.app));
}

CommandAnswer add_memories_command(const CommandArgs& args, CommandEnv& env) {
  return list_answer(add_memories(*env.app, args.strings("texts"),
                                  [] { return std::chrono::system_clock::now(); }));
}

CommandAnswer delete_memory_command(const CommandArgs& args, CommandEnv& env) {
  return list_answer(delete_memory(*env.app, args.string("id")));
}

} // namespace quenbrix
