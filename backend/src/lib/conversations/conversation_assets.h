#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/file_descriptor.h"
#include "json/decoder.h"

// Long data URLs (the images of a chat) live in "assets/" files of the history folder, so a
// conversation file stays small and an image saved again and again is written once. The
// conversation file holds "asset://{name}" where the data URL stood.
namespace quenbrix {

// Texts longer than this that begin with "data:" are moved out.
inline constexpr std::size_t kAssetThresholdBytes = 8192;
inline constexpr std::string_view kAssetReferencePrefix = "asset://";

std::uint64_t fnv1a_64(std::string_view bytes);

// "{file id}-{16 lower-case hex digits of the data URL's FNV-1a hash}".
std::string asset_name(std::string_view file_id, std::string_view data_url);

// Whether `name` has exactly the form asset_name gives for this file id.
bool is_asset_of(std::string_view name, std::string_view file_id);
// Whether `name` has the form asset_name gives for any file id.
bool is_asset_name(std::string_view name);

// `messages` as stored: every long data URL replaced by its reference, each asset file
// written unless one of its name exists. The images are never copied. Stops at the first
// failure, with the file error's text.
Result<json::Json> externalize_assets(const json::Json& messages,
                                      const std::filesystem::path& folder,
                                      std::string_view file_id);

// Puts the data URLs back; references that cannot be resolved stay as they are.
void inline_assets(json::Json& messages, const std::filesystem::path& folder);

// The history folder's "assets" folder, opened without following a link: an empty
// descriptor when there is none, a failure when a link or anything but a folder stands
// under the name. No link is followed inside it either.
Result<FileDescriptor> open_assets_folder(const std::filesystem::path& folder);

// The names of the asset files of the store's own in the open assets folder: regular files
// named by the asset name form whose content is the data URL that name was made from (of
// one conversation when `file_id` is given). Files that only look like asset files stay.
std::vector<std::string> own_asset_names(const FileDescriptor& assets,
                                         std::optional<std::string_view> file_id = {});

// Removes the asset files of one conversation; failures are ignored.
void delete_conversation_assets(const std::filesystem::path& folder, std::string_view file_id);

} // namespace quenbrix
