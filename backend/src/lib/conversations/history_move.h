#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

// Moving the saved conversations from one history folder to another, in checked steps: what
// is to move is worked out and every name checked first, then each file goes by a rename
// (or a copy and a removal on another file system), and any failure puts back what had
// moved. A name taken in the new folder is never written over.
namespace quenbrix {

class HistoryMove {
public:
  // Works out the move of the store's own files (owned_files.h) and checks that each can
  // go. Nothing changes on disk.
  static Result<HistoryMove> plan(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

  HistoryMove(HistoryMove&&) = default;
  HistoryMove& operator=(HistoryMove&&) = default;
  HistoryMove(const HistoryMove&) = delete;
  HistoryMove& operator=(const HistoryMove&) = delete;

  // Moves every file. On a failure, what had moved is put back and the failure returned.
  Status run();
  // Puts back what run() moved, for a caller whose next step failed. Best effort: what
  // cannot be put back is named in the text, empty when all went back.
  std::string undo();
  // After the change is stored: merges the old index into one the new folder already had
  // and removes what is left of the store in the old folder (the old index in that case,
  // an emptied assets folder). Failures are dropped; nothing of the user's is touched.
  void finish();

private:
  HistoryMove() = default;

  struct Step {
    std::filesystem::path from;
    std::filesystem::path to;
  };
  struct Done {
    Step step;
    bool copied = false; // went by a copy to another file system
    bool source_removed = false;
  };

  std::filesystem::path from_;
  std::filesystem::path to_;
  std::vector<Step> steps_;
  std::vector<Done> done_;
  // The new folder has an index of the store's own: the old one is merged into it instead.
  bool merge_index_ = false;
  bool make_assets_ = false;
  bool made_assets_ = false;
};

} // namespace quenbrix
