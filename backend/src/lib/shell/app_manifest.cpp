#include "shell/app_manifest.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quenbrix {

namespace {

constexpr std::string_view kPolicyHead =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:";
constexpr std::string_view kBridgeSources = "ipc: http://ipc.localhost";
constexpr std::string_view kDevelopmentSources = "ws://localhost:1420 http://localhost:1420";
constexpr std::string_view kPolicyTail =
    "frame-src 'self' data: about: blob:; object-src 'none'; base-uri 'none'; form-action 'none'";

std::string policy_with_connect_sources(std::string_view sources) {
  std::string policy(kPolicyHead);
  policy += "; connect-src ";
  policy += sources;
  policy += "; ";
  policy += kPolicyTail;
  return policy;
}

std::uint32_t big_endian_u32(std::span<const unsigned char> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// Reads the size and pixel format from the PNG header chunk.
Result<WindowIcon> read_window_icon(std::span<const unsigned char> png) {
  static constexpr std::array<unsigned char, 8> signature{0x89, 'P',  'N',  'G',
                                                          '\r', '\n', 0x1a, '\n'};
  constexpr std::size_t header_end = 8 + 8 + 13;
  const bool is_png = png.size() >= header_end &&
                      std::equal(signature.begin(), signature.end(), png.begin()) &&
                      std::string_view(reinterpret_cast<const char*>(png.data()) + 12, 4) == "IHDR";
  if (!is_png) {
    return fail("the window icon is not a PNG image");
  }
  const std::uint32_t width = big_endian_u32(png, 16);
  const std::uint32_t height = big_endian_u32(png, 20);
  const unsigned bit_depth = png[24];
  const unsigned colour_type = png[25];
  if (width != 32 || height != 32 || bit_depth != 8 || colour_type != 6) {
    return fail("the window icon is not a 32 × 32 bitmap of 8-bit RGBA pixels");
  }
  return WindowIcon{png, 32, 32};
}

Status check_assets(EmbeddedAssets assets) {
  for (const EmbeddedAsset& asset : assets) {
    if (asset.key.empty() || asset.key.front() != '/') {
      return fail("the embedded asset `" + std::string(asset.key) + "` has no absolute path");
    }
  }
  if (asset_by_key(assets, "/index.html") == nullptr) {
    return fail("the embedded assets hold no /index.html");
  }
  return {};
}

} // namespace

std::string content_security_policy() {
  return policy_with_connect_sources(kBridgeSources);
}

std::string development_content_security_policy() {
  return policy_with_connect_sources(std::string(kBridgeSources) + " " +
                                     std::string(kDevelopmentSources));
}

Result<AppManifest> build_app_manifest(EmbeddedAssets assets,
                                       std::span<const unsigned char> icon_png) {
  if (Status checked = check_assets(assets); !checked) {
    return checked.failure();
  }
  Result<WindowIcon> icon = read_window_icon(icon_png);
  if (!icon) {
    return icon.failure();
  }
  AppManifest manifest;
  manifest.identity = {"Quenbrix", "1.0.0", "com.tervok.quenbrix",
                       "BYO-key desktop chat client for GLM-5.2 on Scaleway", "brell"};
  manifest.window = {"main", "index.html", "Quenbrix — GLM-5.2", 900, 720, 560, 480, true};
  manifest.content_security_policy = content_security_policy();
  manifest.granted_plugin_commands = {"plugin:dialog|message", "plugin:dialog|open",
                                      "plugin:dialog|save", "plugin:opener|open_url",
                                      "plugin:opener|reveal_item_in_dir"};
  manifest.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  manifest.assets = assets;
  manifest.icon = *icon;
  return manifest;
}

} // namespace quenbrix
