#include "app/setup_app.h"

#include "settings/key_migration.h"
#include "storage/data_dir.h"

namespace quenbrix {

void setup_app(AppHandle& app) {
  Result<std::filesystem::path> folder = app.resolve_app_data_dir();
  if (folder) {
    (void)create_folder(*folder);
    record_data_dir(*folder);
  }
  // Whether or not the folder could be made: the credential part needs no folder.
  migrate_keys(app);
}

} // namespace quenbrix
