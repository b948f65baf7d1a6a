#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace quenbrix {

// The temporary sibling a file is written through: the last extension replaced by "tmp"
// (settings.json -> settings.tmp, a.b.json -> a.b.tmp), ".tmp" appended to a name without
// one (.x -> .x.tmp).
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Replaces the file with exactly `bytes`: writes a new temporary sibling readable by the
// user alone (0600), flushes it to the disk, renames it over the target and flushes the
// folder. A reader sees the old or the new content, never a mix, and so does the next start
// after a power cut. A failure means the target is unchanged; the folder's flush comes
// after the change and is not reported. Writers sharing one temporary sibling are
// serialized. The folder must exist.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

} // namespace quenbrix
