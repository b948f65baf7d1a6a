#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// The built page, compiled into the program as brotli-compressed files keyed by their path
// under the page's origin ("/index.html", "/assets/index-….js").
namespace quenbrix {

struct EmbeddedAsset {
  std::string_view key;
  std::span<const unsigned char> bytes; // brotli-compressed unless `compressed` is false
  std::size_t plain_size = 0;
  bool compressed = true;
};

using EmbeddedAssets = std::span<const EmbeddedAsset>;

// The asset a request path shows: the path itself, then the path with ".html", then with
// "/index.html", then "/index.html", so every path of the origin shows the page. Null only
// when the table holds no "/index.html".
const EmbeddedAsset* find_asset(EmbeddedAssets assets, std::string_view request_path);

// The asset stored under exactly this key, or null.
const EmbeddedAsset* asset_by_key(EmbeddedAssets assets, std::string_view key);

// The media type the page's files are served with, by the key's extension.
std::string_view content_type_of(std::string_view key);

} // namespace quenbrix
