/*
 * Checks how a request path is matched to an embedded asset, which media type a key gets, and how
 * the application manifest is built from the page table and the icon files. Lookups run against
 * the small table `kSite`. The manifest tests make icons in memory from bare PNG headers, collect
 * them in an IconFiles and hand its table to build_app_manifest, which returns either a manifest
 * or a failure text. The icon bytes stay in the IconFiles, so it has to outlive the manifest being
 * inspected.
 */
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "shell/app_manifest.h"
#include "shell/embedded_assets.h"

namespace quenbrix {
namespace {

// The lookup and manifest tests compare keys, not page content, so one shared byte serves as the
// body of each asset.
const std::array<unsigned char, 1> kByte{0};

const std::array<EmbeddedAsset, 4> kSite{{
    {"/index.html", kByte, 1},
    {"/assets/index-abc.css", kByte, 1},
    {"/guide.html", kByte, 1},
    {"/docs/index.html", kByte, 1},
}};

// A request path and the key of the asset expected for it; a path that matches nothing is expected
// to give the index page.
struct LookupCase {
  const char* request;
  const char* served;
};

void PrintTo(const LookupCase& lookup, std::ostream* out) {
  *out << '"' << lookup.request << "\" shows " << lookup.served;
}

class AssetLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookup, ServesTheAssetTheRulesName) {
  const EmbeddedAsset* asset = find_asset(kSite, GetParam().request);
  // Stops the test here on a miss, since the next line reads through the pointer.
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->key, GetParam().served);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AssetLookup,
    ::testing::Values(LookupCase{"/", "/index.html"}, LookupCase{"", "/index.html"},
                      LookupCase{"/index.html", "/index.html"},
                      LookupCase{"/assets/index-abc.css", "/assets/index-abc.css"},
                      LookupCase{"/assets/index-abc.css/", "/assets/index-abc.css"},
                      LookupCase{"/guide", "/guide.html"}, LookupCase{"/docs", "/docs/index.html"},
                      LookupCase{"/docs/", "/docs/index.html"},
                      LookupCase{"/no/such/file.js", "/index.html"},
                      LookupCase{"/assets/index%2Dabc.css", "/assets/index-abc.css"},
                      LookupCase{"/settings//", "/index.html"}),
    [](const ::testing::TestParamInfo<LookupCase>& info) {
      // Test names may hold only letters, digits and underscores, and must differ within the
      // suite. "/docs" becomes "request_docs" and "/docs/" becomes "request_docs_", so a new path
      // must not differ from an old one in punctuation alone.
      std::string name = "request";
      for (const char c : std::string(info.param.request)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

TEST(AssetLookupWithoutPage, FailsWhenTheTableHasNoIndex) {
  // With no index page to fall back on, an unknown path gives null, while an exact key is still
  // found.
  const std::array<EmbeddedAsset, 1> only_style{{{"/assets/a.css", kByte, 1}}};
  EXPECT_EQ(find_asset(only_style, "/missing"), nullptr);
  EXPECT_NE(find_asset(only_style, "/assets/a.css"), nullptr);
}

TEST(ContentTypes, ModuleScriptsStylesAndFontsHaveTheirMediaTypes) {
  // The last two keys have no extension: in "/a.b/file" the dot belongs to the folder, so it must
  // not be taken for one.
  const std::array<std::pair<const char*, const char*>, 7> cases{{
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-Yv2QBM_l.js", "text/javascript; charset=utf-8"},
      {"/assets/index-9PNqsnXF.css", "text/css; charset=utf-8"},
      {"/assets/inter-latin-wght-normal-x.woff2", "font/woff2"},
      {"/icon.svg", "image/svg+xml"},
      {"/assets/blob", "application/octet-stream"},
      {"/a.b/file", "application/octet-stream"},
  }};
  for (const auto& [key, type] : cases) {
    EXPECT_EQ(content_type_of(key), type) << key;
  }
}

// A PNG header is all the manifest reads of an icon.
std::vector<unsigned char> png_header(std::uint32_t width, std::uint32_t height,
                                      unsigned char colour_type) {
  // The eight signature bytes, then the length and type of the IHDR chunk. Its 13 bytes are the
  // width and height at four bytes each and the five single bytes added last, which makes 29 bytes
  // in all, with no checksum or pixels.
  std::vector<unsigned char> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                 0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  for (std::uint32_t value : {width, height}) {
    // PNG numbers are big-endian, so the highest byte goes first: 256 is written as 0, 0, 1, 0.
    for (int shift = 24; shift >= 0; shift -= 8) {
      png.push_back(static_cast<unsigned char>(value >> shift));
    }
  }
  // Bit depth, colour type, compression, filter and interlace, in the order IHDR sets. Colour type
  // 6 is RGB with alpha, 2 is RGB without it.
  for (unsigned char byte :
       {static_cast<unsigned char>(8), colour_type, static_cast<unsigned char>(0),
        static_cast<unsigned char>(0), static_cast<unsigned char>(0)}) {
    png.push_back(byte);
  }
  return png;
}

// Icon files as the build embeds them: stored as they are, keyed by their file name.
struct IconFiles {
  // `keys` and `files` run in parallel: entry i of both describes one icon, and `add` is what
  // keeps them in step.
  std::vector<std::string> keys;
  std::vector<std::vector<unsigned char>> files;
  std::vector<EmbeddedAsset> table;

  IconFiles& add(std::string key, std::vector<unsigned char> png) {
    keys.push_back(std::move(key));
    files.push_back(std::move(png));
    return *this;
  }
  EmbeddedAssets assets() {
    // Rebuilt on each call so that the entries match the icons added since the last one.
    table.clear();
    for (std::size_t i = 0; i < files.size(); ++i) {
      table.push_back({keys[i], files[i], files[i].size(), false});
    }
    return table;
  }
};

IconFiles theme_icons() {
  IconFiles icons;
  // Out of order on purpose for the sorting test below, which also relies on the 32-pixel icon
  // being at index 2.
  for (const std::uint32_t size : {128u, 16u, 32u, 256u}) {
    const std::string name = std::to_string(size);
    icons.add("/" + name + "x" + name + ".png", png_header(size, size, 6));
  }
  return icons;
}

// Compared as a whole string, so the order and spacing of the directives count too.
const char* const kReleasePolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:; "
    "connect-src ipc: http://ipc.localhost; frame-src 'self' data: about: blob:; object-src "
    "'none'; base-uri 'none'; form-action 'none'";

TEST(AppManifest, CarriesTheWindowIdentityAndPolicy) {
  IconFiles icons = theme_icons();
  Result<AppManifest> manifest = build_app_manifest(kSite, icons.assets());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->identity.identifier, "com.tervok.quenbrix");
  EXPECT_EQ(manifest->identity.version, "1.0.0");
  EXPECT_EQ(manifest->window.title, "Quenbrix — GLM-5.2");
  EXPECT_EQ(manifest->window.width, 900);
  EXPECT_EQ(manifest->window.height, 720);
  EXPECT_EQ(manifest->window.min_width, 560);
  EXPECT_EQ(manifest->window.min_height, 480);
  EXPECT_EQ(manifest->content_security_policy, kReleasePolicy);
}

TEST(AppManifest, DevelopmentPolicyAddsTheDevelopmentServerAfterTheBridge) {
  // Differs from the release policy in `connect-src` alone, where the development server is added
  // twice, as a ws and as an http origin.
  EXPECT_EQ(development_content_security_policy(),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; media-src "
            "'self' data: blob:; connect-src ipc: http://ipc.localhost ws://localhost:1420 "
            "http://localhost:1420; frame-src 'self' data: about: blob:; object-src 'none'; "
            "base-uri 'none'; form-action 'none'");
  // A given origin replaces the default one, and the ws entry takes over its host and port.
  EXPECT_NE(development_content_security_policy("http://127.0.0.1:5173")
                .find("connect-src ipc: http://ipc.localhost ws://127.0.0.1:5173 "
                      "http://127.0.0.1:5173; frame-src"),
            std::string::npos);
}

TEST(AppManifest, FailsWithoutThePage) {
  const std::array<EmbeddedAsset, 1> only_style{{{"/assets/a.css", kByte, 1}}};
  // The icons are good here, so the missing page is the only reason to fail.
  IconFiles icons = theme_icons();
  Result<AppManifest> manifest = build_app_manifest(only_style, icons.assets());
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error(), "the embedded assets hold no /index.html");
}

TEST(AppManifest, GivesTheWindowEveryIconSizeSmallestFirstAndKeepsThe32PixelOne) {
  IconFiles icons = theme_icons();
  Result<AppManifest> manifest = build_app_manifest(kSite, icons.assets());
  ASSERT_TRUE(manifest) << manifest.error();
  std::vector<int> sizes;
  for (const WindowIcon& icon : manifest->window_icons) {
    EXPECT_EQ(icon.width, icon.height);
    sizes.push_back(icon.width);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 128, 256}));
  EXPECT_EQ(manifest->icon.width, 32);
  // The same address, not just equal bytes: the manifest points at the icon data held by `icons`
  // and does not copy it.
  EXPECT_EQ(manifest->icon.png.data(), icons.files[2].data());
}

// One faulty icon set, the label shown when its case goes wrong, and the exact failure text
// expected.
struct BadIcons {
  const char* what;
  IconFiles icons;
  const char* failure;
};

TEST(AppManifest, FailsForAnIconThatIsNotTheBitmapItsNameSays) {
  // From the third case on, the full theme set is kept, so the added icon is the only fault. The
  // 48 × 47 one has the width its name says and fails on its height. The 512-pixel one is well
  // formed, but its 262144 pixels come on top of the 83200 of the four theme icons.
  const std::vector<BadIcons> cases{
      {"no 32-pixel icon", IconFiles().add("/16x16.png", png_header(16, 16, 6)),
       "the window icon has no 32 × 32 bitmap"},
      {"RGB without alpha", IconFiles().add("/32x32.png", png_header(32, 32, 2)),
       "the window icon /32x32.png is not a square bitmap of 8-bit RGBA pixels of the size its "
       "name says"},
      {"a size other than its name", theme_icons().add("/48x48.png", png_header(64, 64, 6)),
       "the window icon /48x48.png is not a square bitmap of 8-bit RGBA pixels of the size its "
       "name says"},
      {"not square", theme_icons().add("/48x48.png", png_header(48, 47, 6)),
       "the window icon /48x48.png is not a square bitmap of 8-bit RGBA pixels of the size its "
       "name says"},
      {"not a PNG", theme_icons().add("/48x48.png", {1, 2, 3}),
       "the window icon /48x48.png is not a PNG image"},
      {"one size twice", theme_icons().add("/16x16.png", png_header(16, 16, 6)),
       "the window icon is given twice at one size"},
      {"past what the window's icon property takes",
       theme_icons().add("/512x512.png", png_header(512, 512, 6)),
       "the window icons hold more pixels than the window's icon property takes"},
  };
  // Taken by value because assets() changes the IconFiles and the list is const; the copy also
  // lives as long as the manifest that points into it.
  for (BadIcons each : cases) {
    Result<AppManifest> manifest = build_app_manifest(kSite, each.icons.assets());
    ASSERT_FALSE(manifest) << each.what;
    EXPECT_EQ(manifest.error(), each.failure) << each.what;
  }
}

} // namespace
} // namespace quenbrix
