/*
 * Finds the embedded file for a request path and names its media type. A path is decoded and
 * normalised to a key with a leading slash, then tried against the table in a fixed order of
 * candidates. Results point into the caller's table, so nothing is copied or decompressed here.
 */
#include "shell/embedded_assets.h"

#include <array>
#include <utility>

#include "text/hex_digits.h"

namespace quenbrix {

namespace {

// Request paths arrive percent-encoded; keys are plain.
std::string percent_decoded(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands. Decoding is a single
    // pass: %20 gives 2 * 16 + 0 = 32, a space, while %2541 gives %41.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = text::hex_digit_value(path[i + 1]);
      const int low = text::hex_digit_value(path[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

} // namespace

const EmbeddedAsset* asset_by_key(EmbeddedAssets assets, std::string_view key) {
  for (const EmbeddedAsset& asset : assets) {
    if (asset.key == key) {
      return &asset;
    }
  }
  return nullptr;
}

const EmbeddedAsset* find_asset(EmbeddedAssets assets, std::string_view request_path) {
  std::string path = percent_decoded(request_path);
  if (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  // The root path is empty once its slash is dropped; filling it in also keeps front() below from
  // reading an empty string.
  if (path.empty()) {
    path = "index.html";
  }
  if (path.front() != '/') {
    path.insert(path.begin(), '/');
  }
  for (const std::string& key : {path, path + ".html", path + "/index.html"}) {
    if (const EmbeddedAsset* asset = asset_by_key(assets, key)) {
      return asset;
    }
  }
  return asset_by_key(assets, "/index.html");
}

std::string_view content_type_of(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  const std::size_t slash = key.rfind('/');
  const std::size_t dot = key.rfind('.');
  // A dot before the last slash belongs to a directory: /v1.2/readme has no extension and gets the
  // fallback type. Extensions match by exact case.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = key.substr(dot);
    for (const auto& [known, type] : types) {
      if (extension == known) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

} // namespace quenbrix
