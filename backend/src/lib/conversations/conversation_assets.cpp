#include "conversations/conversation_assets.h"

#include <functional>

#include "conversations/conversation_store.h"
#include "storage/atomic_write.h"
#include "storage/data_dir.h"
#include "storage/safe_id.h"
#include "storage/text_file.h"

namespace quenbrix {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashDigits = 16;

// Visits every text inside the value: array elements in order, object members in the
// ascending byte order of their keys (the order the generic tree keeps them in).
void walk_texts(json::Json& value, const std::function<void(std::string&)>& visit) {
  if (value.is_string()) {
    visit(value.get_ref<std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (json::Json& child : value) {
      walk_texts(child, visit);
    }
  }
}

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
  for (std::size_t i = kHashDigits; i-- > 0;) {
    hex[i] = kDigits[hash & 0xF];
    hash >>= 4;
  }
  return std::string(file_id) + "-" + hex;
}

bool is_asset_of(std::string_view name, std::string_view file_id) {
  return name.size() == file_id.size() + 1 + kHashDigits &&
         name.substr(0, file_id.size()) == file_id && name[file_id.size()] == '-' &&
         is_lower_hex(name.substr(file_id.size() + 1));
}

bool is_asset_name(std::string_view name) {
  if (name.size() <= 1 + kHashDigits) {
    return false;
  }
  const std::string_view file_id = name.substr(0, name.size() - 1 - kHashDigits);
  return filter_id_chars(file_id) == file_id && is_asset_of(name, file_id);
}

namespace {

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
    if (text.size() <= kAssetThresholdBytes || text.compare(0, 5, "data:") != 0) {
      return text;
    }
    if (!assets_ready_) {
      if (Status created = create_folder(assets_); !created) {
        failure_ = created.error();
        return nullptr;
      }
      assets_ready_ = true;
    }
    const std::string name = asset_name(file_id_, text);
    const fs::path path = assets_ / name;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) {
      if (Status written = write_atomic(path, text); !written) {
        failure_ = written.error();
        return nullptr;
      }
    }
    return std::string(kAssetReferencePrefix) + name;
  }

  const fs::path assets_;
  const std::string_view file_id_;
  bool assets_ready_ = false;
  std::string failure_;
};

} // namespace

Result<json::Json> externalize_assets(const json::Json& messages, const fs::path& folder,
                                      std::string_view file_id) {
  AssetWriter writer(folder, file_id);
  json::Json stored = writer.externalized(messages);
  if (!writer.failure().empty()) {
    return fail(writer.failure());
  }
  return stored;
}

void inline_assets(json::Json& messages, const fs::path& folder) {
  const fs::path assets = folder / kAssetsFolderName;
  walk_texts(messages, [&](std::string& text) {
    if (text.compare(0, kAssetReferencePrefix.size(), kAssetReferencePrefix) != 0) {
      return;
    }
    const std::string_view name = std::string_view(text).substr(kAssetReferencePrefix.size());
    if (!is_plain_entry_name(name)) {
      return;
    }
    if (std::optional<std::string> data_url = read_utf8_file(assets / std::string(name))) {
      text = std::move(*data_url);
    }
  });
}

void delete_conversation_assets(const fs::path& folder, std::string_view file_id) {
  std::error_code error;
  for (fs::directory_iterator it(folder / kAssetsFolderName, error), end; !error && it != end;
       it.increment(error)) {
    if (is_asset_of(it->path().filename().string(), file_id)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

std::vector<fs::path> stored_asset_files(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(folder / kAssetsFolderName, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code status_error;
    if (it->symlink_status(status_error).type() == fs::file_type::regular &&
        is_asset_name(it->path().filename().string())) {
      found.push_back(it->path());
    }
  }
  return found;
}

} // namespace quenbrix
