/*
 * Moves long data URLs out of a conversation's messages into files of their own and puts them back
 * on reading. externalize_assets swaps each one for a prefixed reference whose name joins the file
 * id and a hash of the text, and inline_assets resolves such references. The name is also the
 * proof of ownership: own_asset_names hashes a file's content again and lists it only if the name
 * matches, and delete_conversation_assets removes just those. Reading and deleting work relative
 * to an opened folder that must not be a link.
 */
#include "conversations/conversation_assets.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "conversations/conversation_store.h"
#include "storage/atomic_write.h"
#include "storage/data_dir.h"
#include "storage/file_error.h"
#include "storage/regular_file.h"
#include "storage/safe_id.h"
#include "storage/text_file.h"
#include "text/unicode_text.h"

namespace quenbrix {

namespace fs = std::filesystem;

namespace {

// A 64-bit hash at 4 bits per hex digit.
constexpr std::size_t kHashDigits = 16;

// Visits every text inside the value: array elements in order, object members in the
// ascending byte order of their keys (the order the generic tree keeps them in).
void walk_texts(json::Json& value, const std::function<void(std::string&)>& visit) {
  // Texts are passed by reference, so the visitor can change them in place. Object keys are not
  // visited.
  if (value.is_string()) {
    visit(value.get_ref<std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (json::Json& child : value) {
      walk_texts(child, visit);
    }
  }
}

// Empty input gives true; callers check the length themselves.
bool is_lower_hex(std::string_view digits) {
  for (const char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// A name that stays directly inside the assets folder on every system.
bool is_plain_entry_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.find(':') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name != ".";
}

} // namespace

// FNV-1a: xor the byte in, then multiply, wrapping at 64 bits. The cast keeps bytes from 0x80 up
// from being sign-extended, which would change the hash and so the names of stored files.
std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string asset_name(std::string_view file_id, std::string_view data_url) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uint64_t hash = fnv1a_64(data_url);
  std::string hex(kHashDigits, '0');
  // Fills from the last digit to the first and keeps leading zeros, so the length is fixed: a hash
  // of 0x1f gives "000000000000001f".
  for (std::size_t i = kHashDigits; i-- > 0;) {
    hex[i] = kDigits[hash & 0xF];
    hash >>= 4;
  }
  return std::string(file_id) + "-" + hex;
}

bool is_asset_of(std::string_view name, std::string_view file_id) {
  // The length is compared first, which keeps the later index and substr within the name. For the
  // id "abc" it must be 3 + 1 + 16 = 20.
  return name.size() == file_id.size() + 1 + kHashDigits &&
         name.substr(0, file_id.size()) == file_id && name[file_id.size()] == '-' &&
         is_lower_hex(name.substr(file_id.size() + 1));
}

bool is_asset_name(std::string_view name) {
  // At least one character must remain for the id, so 18 is the shortest length accepted. Cutting
  // from the end finds the id even if it contains a dash.
  if (name.size() <= 1 + kHashDigits) {
    return false;
  }
  const std::string_view file_id = name.substr(0, name.size() - 1 - kHashDigits);
  return filter_id_chars(file_id) == file_id && is_asset_of(name, file_id);
}

namespace {

// Copies a message tree and writes its long data URLs to files on the way. The first failure is
// kept in failure_ and stops the walk; the tree returned then is incomplete and must not be used.
class AssetWriter {
public:
  AssetWriter(const fs::path& folder, std::string_view file_id)
      : assets_(folder / kAssetsFolderName), file_id_(file_id) {}

  // The value with its long data URLs replaced, built afresh so that only the small values
  // are copied.
  json::Json externalized(const json::Json& value) {
    switch (value.type()) {
    case json::Json::value_t::string:
      return externalized_text(value.get_ref<const std::string&>());
    case json::Json::value_t::array: {
      json::Json array = json::Json::array();
      array.get_ref<json::Json::array_t&>().reserve(value.size());
      for (const json::Json& element : value) {
        array.push_back(externalized(element));
        if (!failure_.empty()) {
          break;
        }
      }
      return array;
    }
    case json::Json::value_t::object: {
      json::Json object = json::Json::object();
      for (auto member = value.begin(); member != value.end() && failure_.empty(); ++member) {
        object.emplace(member.key(), externalized(member.value()));
      }
      return object;
    }
    default:
      return value;
    }
  }

  const std::string& failure() const { return failure_; }

private:
  json::Json externalized_text(const std::string& text) {
    // A text of exactly the threshold size stays inline, as does a long text that is no data URL.
    if (text.size() <= kAssetThresholdBytes || text.compare(0, 5, "data:") != 0) {
      return text;
    }
    // The folder is made at the first long data URL, so a conversation without one creates none.
    if (!assets_ready_) {
      if (Status ready = make_assets_folder(); !ready) {
        failure_ = ready.error();
        return nullptr;
      }
      assets_ready_ = true;
    }
    const std::string name = asset_name(file_id_, text);
    const fs::path path = assets_ / name;
    // lstat looks at the entry itself and not at a link's target. A regular file already there is
    // taken as this content, since the name comes from it, so an image used twice is written once.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (Status written = write_atomic(path, text); !written) {
        failure_ = written.error();
        return nullptr;
      }
    } else if (!S_ISREG(info.st_mode)) {
      // A link there would make the conversation show whatever it points to.
      failure_ = text::decode_utf8_lossy(path.string()) + " is not an asset file";
      return nullptr;
    }
    return std::string(kAssetReferencePrefix) + name;
  }

  Status make_assets_folder() const {
    if (Status created = create_folder(assets_); !created) {
      return created;
    }
    struct stat info {};
    if (::lstat(assets_.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return fail(text::decode_utf8_lossy(assets_.string()) + " is a link, not a folder");
    }
    return {};
  }

  const fs::path assets_;
  // Only a view: the caller's id must outlive the writer.
  const std::string_view file_id_;
  bool assets_ready_ = false;
  std::string failure_;
};

} // namespace

Result<json::Json> externalize_assets(const json::Json& messages, const fs::path& folder,
                                      std::string_view file_id) {
  AssetWriter writer(folder, file_id);
  json::Json stored = writer.externalized(messages);
  // Checked before the tree is used, because a failed text has become null in it.
  if (!writer.failure().empty()) {
    return fail(writer.failure());
  }
  return stored;
}

Result<FileDescriptor> open_assets_folder(const fs::path& folder) {
  const fs::path assets = folder / kAssetsFolderName;
  // O_NOFOLLOW refuses a link in place of the folder itself, so later work relative to the
  // descriptor stays in the real folder.
  FileDescriptor opened(::open(assets.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.get() >= 0) {
    return opened;
  }
  // Saved at once, since the lstat below may overwrite errno.
  const int error = errno;
  // No folder just means no assets: a success with an empty descriptor, which callers recognise by
  // get() < 0.
  if (error == ENOENT) {
    return FileDescriptor();
  }
  // Asked only to give a clearer message when the entry is a link.
  struct stat info {};
  if (::lstat(assets.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    return fail(text::decode_utf8_lossy(assets.string()) + " is a link, not a folder");
  }
  return fail(describe_errno(error));
}

void inline_assets(json::Json& messages, const fs::path& folder) {
  // Unset means not tried yet. A failed opening is stored as an empty descriptor, so it is not
  // tried again for each reference.
  std::optional<FileDescriptor> assets; // opened at the first reference
  walk_texts(messages, [&](std::string& text) {
    if (text.compare(0, kAssetReferencePrefix.size(), kAssetReferencePrefix) != 0) {
      return;
    }
    const std::string_view name = std::string_view(text).substr(kAssetReferencePrefix.size());
    // The name comes from the message text, so one that could lead out of the folder is left as
    // plain text.
    if (!is_plain_entry_name(name)) {
      return;
    }
    if (!assets) {
      Result<FileDescriptor> opened = open_assets_folder(folder);
      assets = opened ? std::move(opened).value() : FileDescriptor();
    }
    if (assets->get() < 0) {
      return;
    }
    Result<FileDescriptor> file = open_regular_file_at(assets->get(), std::string(name));
    if (!file) {
      return;
    }
    Result<std::string> data_url = read_all(*file);
    // A file that cannot be read or is not UTF-8 leaves the reference as it was, and the rest of
    // the conversation still loads.
    if (data_url && text::is_valid_utf8(*data_url)) {
      text = std::move(data_url).value();
    }
  });
}

namespace {

std::vector<std::string> entry_names_at(int folder_fd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it works on, so the listing uses a duplicate and the caller's
  // stays open. Both share one read position, hence the rewind before reading.
  const int listing_fd = ::dup(folder_fd);
  if (listing_fd < 0) {
    return names;
  }
  DIR* directory = ::fdopendir(listing_fd);
  if (directory == nullptr) {
    ::close(listing_fd);
    return names;
  }
  ::rewinddir(directory);
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(directory);
  return names;
}

// An asset file is the store's when its content is the data URL its name was made from.
bool is_own_asset(int assets_fd, const std::string& name) {
  // The name must already have passed is_asset_of or is_asset_name; the subtraction below relies
  // on its length.
  Result<FileDescriptor> file = open_regular_file_at(assets_fd, name);
  if (!file) {
    return false;
  }
  Result<std::string> content = read_all(*file);
  if (!content || content->compare(0, 5, "data:") != 0) {
    return false;
  }
  const std::string_view file_id = std::string_view(name).substr(0, name.size() - 1 - kHashDigits);
  return asset_name(file_id, *content) == name;
}

} // namespace

std::vector<std::string> own_asset_names(const FileDescriptor& assets,
                                         std::optional<std::string_view> file_id) {
  std::vector<std::string> own;
  if (assets.get() < 0) {
    return own;
  }
  for (std::string& name : entry_names_at(assets.get())) {
    // Without an id, the assets of all conversations qualify. The name test comes first and spares
    // reading files that cannot match.
    const bool named = file_id ? is_asset_of(name, *file_id) : is_asset_name(name);
    if (named && is_own_asset(assets.get(), name)) {
      own.push_back(std::move(name));
    }
  }
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(own.begin(), own.end());
  return own;
}

void delete_conversation_assets(const fs::path& folder, std::string_view file_id) {
  // Deleting is best effort: a folder that cannot be opened, or a file that cannot be removed, is
  // passed over without a report.
  Result<FileDescriptor> assets = open_assets_folder(folder);
  if (!assets) {
    return;
  }
  for (const std::string& name : own_asset_names(*assets, file_id)) {
    (void)::unlinkat(assets->get(), name.c_str(), 0);
  }
}

} // namespace quenbrix
