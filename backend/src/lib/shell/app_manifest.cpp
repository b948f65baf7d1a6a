/*
 * Builds the start-up manifest from the embedded files and some fixed values, and writes the
 * content security policy strings. build_app_manifest checks the assets first, then reads and
 * orders the icons, then picks the 32-pixel one; the first failure is returned and no manifest
 * comes out. The icons keep spans onto the embedded bytes rather than copies, so those bytes must
 * outlive the manifest.
 */
#include "shell/app_manifest.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace quenbrix {

namespace {

constexpr std::string_view kPolicyHead =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:";
// With a connect-src of its own, the page no longer falls back to default-src for connections:
// `'self'` is not among these sources, so the release policy lets it connect to nothing else.
constexpr std::string_view kBridgeSources = "ipc: http://ipc.localhost";
constexpr std::string_view kPolicyTail =
    "frame-src 'self' data: about: blob:; object-src 'none'; base-uri 'none'; form-action 'none'";

// The window's icon property on X holds each image as its width, its height and its 32-bit
// pixels, and GDK drops every image past 262,144 values: 16 to 256 pixels fit together,
// 512 alone would fill it. The desktop takes larger sizes from the icon theme.
constexpr std::uint64_t kWindowIconValues = 262144;

// Head and tail carry no semicolon at the seam, so the joins add them. The sources must go into
// this one directive, since a browser ignores a second connect-src in the same policy.
std::string policy_with_connect_sources(std::string_view sources) {
  std::string policy(kPolicyHead);
  policy += "; connect-src ";
  policy += sources;
  policy += "; ";
  policy += kPolicyTail;
  return policy;
}

// The caller makes sure that four bytes follow `at`; the span does not check. Each byte is widened
// before the shift, because a plain byte becomes a signed int and 0x89 << 24 would not fit one.
// The bytes 00 00 00 20 give 32.
std::uint32_t big_endian_u32(std::span<const unsigned char> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// Reads the size and pixel format from the PNG header chunk, and checks them against the
// size the icon's key "/{n}x{n}.png" names.
Result<WindowIcon> read_window_icon(const EmbeddedAsset& file) {
  const std::span<const unsigned char> png = file.bytes;
  static constexpr std::array<unsigned char, 8> signature{0x89, 'P',  'N',  'G',
                                                          '\r', '\n', 0x1a, '\n'};
  // Signature, then the chunk's length and type, then the 13 bytes of IHDR data: 29 bytes, which
  // covers every offset read below.
  constexpr std::size_t header_end = 8 + 8 + 13;
  // The length test comes before the comparisons, which would otherwise read past the end of a
  // short file.
  const bool is_png = !file.compressed && png.size() >= header_end &&
                      std::equal(signature.begin(), signature.end(), png.begin()) &&
                      std::string_view(reinterpret_cast<const char*>(png.data()) + 12, 4) == "IHDR";
  if (!is_png) {
    return fail("the window icon " + std::string(file.key) + " is not a PNG image");
  }
  const std::uint32_t width = big_endian_u32(png, 16);
  const std::uint32_t height = big_endian_u32(png, 20);
  const unsigned bit_depth = png[24];
  const unsigned colour_type = png[25];
  const std::string size = std::to_string(width);
  // The upper bound keeps the casts to int below in range. A 32-pixel icon must have exactly the
  // key "/32x32.png"; a key such as "/032x032.png" is refused.
  if (width != height || width == 0 || width > 65535 || bit_depth != 8 || colour_type != 6 ||
      file.key != "/" + size + "x" + size + ".png") {
    return fail("the window icon " + std::string(file.key) +
                " is not a square bitmap of 8-bit RGBA pixels of the size its name says");
  }
  return WindowIcon{png, static_cast<int>(width), static_cast<int>(height)};
}

// One bad icon fails the whole list. An empty table gives an empty list here and is refused later,
// for want of the 32-pixel icon.
Result<std::vector<WindowIcon>> read_window_icons(EmbeddedAssets icons) {
  std::vector<WindowIcon> read;
  for (const EmbeddedAsset& file : icons) {
    Result<WindowIcon> icon = read_window_icon(file);
    if (!icon) {
      return icon.failure();
    }
    read.push_back(*icon);
  }
  // Sorting also brings equal widths side by side, which the duplicate check below relies on.
  std::sort(read.begin(), read.end(),
            [](const WindowIcon& a, const WindowIcon& b) { return a.width < b.width; });
  if (std::adjacent_find(read.begin(), read.end(), [](const WindowIcon& a, const WindowIcon& b) {
        return a.width == b.width;
      }) != read.end()) {
    return fail("the window icon is given twice at one size");
  }
  std::uint64_t values = 0;
  for (const WindowIcon& icon : read) {
    // Two values for width and height, then one per pixel: 256 pixels square costs 65,538, while
    // 512 costs 262,146 and is refused even alone.
    values += 2 + std::uint64_t(icon.width) * std::uint64_t(icon.height);
    if (values > kWindowIconValues) {
      return fail("the window icons hold more pixels than the window's icon property takes");
    }
  }
  return read;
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

std::string development_content_security_policy(std::string_view server_origin) {
  const std::size_t scheme_end = server_origin.find("://");
  const std::string_view authority =
      scheme_end == std::string_view::npos ? server_origin : server_origin.substr(scheme_end + 3);
  return policy_with_connect_sources(std::string(kBridgeSources) + " ws://" +
                                     std::string(authority) + " " + std::string(server_origin));
}

Result<AppManifest> build_app_manifest(EmbeddedAssets assets, EmbeddedAssets icons) {
  if (Status checked = check_assets(assets); !checked) {
    return checked.failure();
  }
  Result<std::vector<WindowIcon>> window_icons = read_window_icons(icons);
  if (!window_icons) {
    return window_icons.failure();
  }
  const auto icon = std::find_if(window_icons->begin(), window_icons->end(),
                                 [](const WindowIcon& each) { return each.width == 32; });
  if (icon == window_icons->end()) {
    return fail("the window icon has no 32 × 32 bitmap");
  }
  AppManifest manifest;
  manifest.identity = {"Quenbrix", "1.0.0", "com.tervok.quenbrix",
                       "BYO-key desktop chat client for GLM-5.2 on Scaleway", "brell"};
  manifest.window = {"main", "index.html", "Quenbrix — GLM-5.2", 900, 720, 560, 480, true};
  manifest.content_security_policy = content_security_policy();
  // Bridge::serve_plugin compares the whole command name with this list, so a plugin command left
  // out here is refused.
  manifest.granted_plugin_commands = {"plugin:dialog|message", "plugin:dialog|open",
                                      "plugin:dialog|save", "plugin:opener|open_url",
                                      "plugin:opener|reveal_item_in_dir"};
  manifest.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  manifest.assets = assets;
  // `icon` points into window_icons, so it is copied before the list is moved away.
  manifest.icon = *icon;
  manifest.window_icons = std::move(window_icons).value();
  return manifest;
}

} // namespace quenbrix
