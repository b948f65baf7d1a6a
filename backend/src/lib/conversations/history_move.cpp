/*
 * Moves the store's files to another folder and can take the move back. plan() fills the list of
 * steps, run() carries them out and records each finished one, and undo() walks that record
 * backwards. The caller then stores the new folder and calls finish(), or undo() if storing
 * failed. No lock is taken here, so the caller must keep other commands out from plan() to the
 * end.
 */
#include "conversations/history_move.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "conversations/conversation_assets.h"
#include "conversations/conversation_index.h"
#include "conversations/conversation_store.h"
#include "storage/data_dir.h"
#include "storage/file_descriptor.h"
#include "storage/file_error.h"
#include "storage/text_file.h"
#include "text/unicode_text.h"

namespace quenbrix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotChanged = "the history folder was not changed: ";

std::string shown(const fs::path& path) {
  return text::decode_utf8_lossy(path.string());
}

Failure not_changed(const std::string& why) {
  return fail(kNotChanged + why);
}

// lstat looks at the name itself, so a dangling link counts as taken. So does a name that cannot
// be looked up for a reason other than ENOENT: it is not assumed to be free.
bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Whether new files can be made in the folder, found out without leaving a name behind
// where the file system can make unnamed files.
Status probe_writable(const fs::path& folder) {
  const FileDescriptor probe(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (probe.get() >= 0) {
    return {};
  }
  const int error = errno;
  // These codes can mean that unnamed files are not supported, which says nothing about
  // permission, so access() is asked instead. Another code, such as EACCES, is itself the answer.
  if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
    if (::access(folder.c_str(), W_OK | X_OK) == 0) {
      return {};
    }
    return fail(describe_errno(errno));
  }
  return fail(describe_errno(error));
}

// A copy that never replaces what stands under the target's name; a copy cut short is
// removed again.
Status copy_new_file(const fs::path& from, const fs::path& to) {
  // Read in full before the target is created, so an unreadable source leaves no empty file
  // behind.
  Result<std::string> bytes = read_file_bytes(from, Links::refuse);
  if (!bytes) {
    return bytes.failure();
  }
  FileDescriptor file(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    return fail(describe_errno(errno));
  }
  // Each step runs only if those before it succeeded. Success is reported after fsync and close,
  // because run() deletes the source on the strength of it, and a late write error would otherwise
  // cost the only whole copy.
  Status written = write_all(file.get(), *bytes);
  if (written && ::fsync(file.get()) != 0) {
    written = fail(describe_errno(errno));
  }
  // release() gives up the descriptor first, so the reset() below cannot close the same number
  // again when close() fails.
  if (written && ::close(file.release()) != 0) {
    written = fail(describe_errno(errno));
  }
  if (!written) {
    file.reset();
    ::unlink(to.c_str());
  }
  return written;
}

enum class Placed { renamed, copied };

// Puts one file under the new name without replacing anything: a rename within one file
// system, a copy across two (the source then stays until every copy is made).
Result<Placed> place(const fs::path& from, const fs::path& to) {
  // The kernel tests the target name and renames in one step; a taken name gives EEXIST.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Placed::renamed;
  }
  int error = errno;
  if (error == EINVAL) {
    // A file system without the no-replace rename: the name was free a moment ago.
    if (entry_exists(to)) {
      return fail(describe_errno(EEXIST));
    }
    if (::rename(from.c_str(), to.c_str()) == 0) {
      return Placed::renamed;
    }
    // The plain rename can also report EXDEV, so its code goes through the same test below and may
    // still lead to a copy.
    error = errno;
  }
  if (error != EXDEV) {
    return fail(describe_errno(error));
  }
  if (Status copied = copy_new_file(from, to); !copied) {
    return copied.failure();
  }
  return Placed::copied;
}

} // namespace

Result<HistoryMove> HistoryMove::plan(const fs::path& from, const fs::path& to) {
  HistoryMove move;
  move.from_ = from;
  move.to_ = to;
  for (const fs::path& file : stored_conversation_files(from)) {
    const fs::path target = to / file.filename();
    if (file.filename() == kIndexFileName) {
      const IndexState there = conversation_index_state(to);
      if (there == IndexState::ours) {
        // The old index gets no step: it stays where it is until finish() merges it, so undo() has
        // nothing to put back for it.
        move.merge_index_ = true;
        continue;
      }
      if (there == IndexState::foreign) {
        return not_changed(shown(target) + " already exists and is no index of conversations");
      }
    } else if (entry_exists(target)) {
      return not_changed(shown(target) + " already exists");
    }
    move.steps_.push_back({file, target});
  }

  Result<FileDescriptor> assets = open_assets_folder(from);
  if (!assets) {
    return not_changed(assets.error());
  }
  const std::vector<std::string> asset_names = own_asset_names(*assets);
  const fs::path new_assets = to / kAssetsFolderName;
  if (!asset_names.empty()) {
    // lstat does not follow links, so a link to a folder is refused here as well.
    struct stat info {};
    if (::lstat(new_assets.c_str(), &info) != 0) {
      move.make_assets_ = true;
    } else if (!S_ISDIR(info.st_mode)) {
      return not_changed(shown(new_assets) + " is not a folder");
    }
  }
  for (const std::string& name : asset_names) {
    const fs::path target = new_assets / name;
    if (entry_exists(target)) {
      return not_changed(shown(target) + " already exists");
    }
    move.steps_.push_back({from / kAssetsFolderName / name, target});
  }

  // A folder that cannot be written would take nothing, and every later save would fail.
  if (Status writable = probe_writable(to); !writable) {
    return not_changed(shown(to) + " cannot be written: " + writable.error());
  }
  // An assets folder still to be made needs no probe of its own, since the one of `to` above
  // covers making it.
  if (!asset_names.empty() && !move.make_assets_) {
    if (Status writable = probe_writable(new_assets); !writable) {
      return not_changed(shown(new_assets) + " cannot be written: " + writable.error());
    }
  }
  return move;
}

Status HistoryMove::run() {
  if (make_assets_) {
    if (Status made = create_folder(to_ / kAssetsFolderName); !made) {
      return not_changed(shown(to_ / kAssetsFolderName) + ": " + made.error());
    }
    // Set only once the folder is made here, so undo() does not remove one that stood there
    // before.
    made_assets_ = true;
  }
  for (const Step& step : steps_) {
    Result<Placed> placed = place(step.from, step.to);
    if (!placed) {
      const std::string left = undo();
      return not_changed("moving " + shown(step.from) + " failed: " + placed.error() + left);
    }
    // Recorded after the file has gone: if the third of five steps fails, undo() finds two entries
    // and puts back those two.
    done_.push_back({step, *placed == Placed::copied, false});
  }
  // Copies to another file system: the sources go only once every copy is whole.
  for (Done& done : done_) {
    if (!done.copied) {
      continue;
    }
    if (::unlink(done.step.from.c_str()) != 0) {
      const std::string failure = describe_errno(errno);
      const std::string left = undo();
      return not_changed("removing " + shown(done.step.from) + " failed: " + failure + left);
    }
    // Tells undo() that the copy in the new folder is now the only one.
    done.source_removed = true;
  }
  return {};
}

std::string HistoryMove::undo() {
  std::vector<std::string> left;
  for (auto done = done_.rbegin(); done != done_.rend(); ++done) {
    // A renamed file is renamed back. A copy whose source is gone is copied back before it is
    // deleted, and a copy whose source still stands is just deleted.
    const Step& step = done->step;
    Status back;
    if (!done->copied) {
      Result<Placed> placed = place(step.to, step.from);
      back = placed ? Status{} : Status(placed.failure());
    } else if (done->source_removed) {
      back = copy_new_file(step.to, step.from);
      if (back) {
        ::unlink(step.to.c_str());
      }
    } else if (::unlink(step.to.c_str()) != 0) {
      back = fail(describe_errno(errno));
    }
    if (!back) {
      // The name in the new folder is given, since that is where the file still is.
      left.push_back(shown(step.to));
    }
  }
  // A second call then finds nothing to undo.
  done_.clear();
  // rmdir fails on a folder that is not empty, so an asset that could not go back keeps its
  // folder.
  if (made_assets_) {
    ::rmdir((to_ / kAssetsFolderName).c_str());
    made_assets_ = false;
  }
  if (left.empty()) {
    return "";
  }
  std::string text = "; these could not be put back:";
  for (const std::string& path : left) {
    text += " " + path;
  }
  return text;
}

void HistoryMove::finish() {
  if (merge_index_ && conversation_index_state(from_) == IndexState::ours) {
    // The lists are simply joined, with the new folder's entries first. An id in both stays twice
    // until the next listing, which keeps each id once and sorts by `updated_at`.
    std::vector<ConversationMeta> merged = read_conversation_index(to_);
    for (ConversationMeta& entry : read_conversation_index(from_)) {
      merged.push_back(std::move(entry));
    }
    write_conversation_index(to_, merged);
    ::unlink((from_ / kIndexFileName).c_str());
  }
  // Only an emptied folder goes; one that holds anything else stays.
  ::rmdir((from_ / kAssetsFolderName).c_str());
}

} // namespace quenbrix
