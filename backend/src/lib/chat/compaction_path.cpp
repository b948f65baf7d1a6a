/*
 * Turns a conversation id into the path of its JSON file, checking the id before creating the
 * folder, so a rejected id creates nothing; each failure is passed on to the caller.
 */
#include "chat/compaction_path.h"

#include "storage/data_dir.h"
#include "storage/safe_id.h"

namespace quenbrix {

Result<std::filesystem::path> compaction_path(const AppHandle& app,
                                              std::string_view conversation_id) {
  Result<std::string> id = safe_id(conversation_id);
  if (!id) {
    return id.failure();
  }
  Result<std::filesystem::path> folder = app_data_path(app, "compactions");
  if (!folder) {
    return folder;
  }
  if (Status created = create_folder(*folder); !created) {
    return created.failure();
  }
  return *folder / (*id + ".json");
}

} // namespace quenbrix
