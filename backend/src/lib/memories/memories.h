#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command/command_body.h"
#include "core/result.h"
#include "host/app_handle.h"
#include "json/strict_reader.h"

namespace quenbrix {

// One remembered fact about the user.
struct MemoryItem {
  std::string id;
  std::string text;
  // Unix milliseconds as decimal digits; empty for items stored without it.
  std::string created_at;
};

using MemoryClock = std::function<std::chrono::system_clock::time_point()>;

// "memories.json" in the data folder, which is created when missing.
Result<std::filesystem::path> memories_path(const AppHandle& app);

// The stored list in file order. A missing file, or one that cannot be read as UTF-8 text,
// gives an empty list; text that is not a list of memories gives the reader's text.
Result<std::vector<MemoryItem>> load_memories(const AppHandle& app);

// Replaces the file with the list. A file there that is not UTF-8 is first copied aside
// ("memories.json.unreadable", or with "-2", "-3", ... when taken) so that its facts are
// not lost; one that cannot be read at all is not replaced (its read failure is the
// result). Callers that change the list hold lock_store(memories path) from load to save.
Status save_memories(const AppHandle& app, const std::vector<MemoryItem>& memories);

// The list as JSON text: as the file holds it (`pretty`, two-space indentation) or compact,
// as the commands answer it. Written straight from the items: 10,000 of them built as a JSON
// value first took as long again as reading the file.
std::string memories_text(const std::vector<MemoryItem>& memories, bool pretty);

// Whole milliseconds since 1970 as decimal digits; empty for a time before 1970.
std::string millis_text(std::chrono::system_clock::time_point time);
std::string now_millis_text();

// Appends each text, trimmed, unless it is empty or equals a fact already in the list
// (including those added by this call) once both are lower-cased. Each new id is one no
// item of the list has. Saves even when nothing was added and gives the whole list.
Result<std::vector<MemoryItem>>
add_memories(const AppHandle& app, const std::vector<std::string>& texts, const MemoryClock& clock);
// Removes the first item with this id (a hand-edited file may hold two), saves, and gives
// the rest in order.
Result<std::vector<MemoryItem>> delete_memory(const AppHandle& app, const std::string& id);

CommandAnswer list_memories_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer add_memories_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer delete_memory_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix

template <> struct quenbrix::json::RecordTraits<quenbrix::MemoryItem> {
  static const RecordSchema<MemoryItem>& schema();
};
