#include "app/setup_app.h"

#include "storage/data_dir.h"

namespace quenbrix {

void setup_app(AppHandle& app) {
  Result<std::filesystem::path> folder = app.resolve_app_data_dir();
  if (folder) {
    (void)create_folder(*folder);
    record_data_dir(*folder);
  }
}

} // namespace quenbrix
