#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace quenbrix {

// Replaces the file with exactly `bytes`: writes a new temporary file beside it, named
// "{name}.{six random letters or digits}.tmp" ("index.json.a8Zk3q.tmp"; a name too long for
// that is cut short) and made exclusively, so that it never is a file that stood there
// before; it is readable by the user alone. The file is flushed to the disk, renamed over
// the target, and the folder flushed. A reader sees the old or the new content, never a
// mix, and so does the next start after a power cut. Nothing else in the folder is touched;
// overlapping writers of one target each write a file of their own, and the last rename
// wins. A failure means the target is unchanged and the temporary file is gone again; the
// folder's flush comes after the change and is not reported. The folder must exist.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

} // namespace quenbrix
