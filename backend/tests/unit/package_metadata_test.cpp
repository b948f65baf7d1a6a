// The files the Debian package carries about the program agree with the program's manifest,
// and every repository file they name is in the repository.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "shell/app_manifest.h"

namespace quenbrix {
namespace {

namespace fs = std::filesystem;

// The root is a macro set at compile time, and the paths the tests read are built from it.
const fs::path kRepository = QUENBRIX_REPOSITORY_DIR;
// Objects in one source file are initialised in the order they are written, so this must stay
// below kRepository.
const fs::path kDesktopFolder = kRepository / "backend/src/platform/linux/desktop";
const std::string kRepositoryFiles = "https://raw.githubusercontent.com/tervok/quenbrix/main/";

// A file that can't be opened gives an empty string and no error, so callers have to notice
// emptiness themselves. Binary mode keeps the bytes as they are for the picture check.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns capture group 1 of each match, in the order of the text. The expression therefore needs
// a group; without one, each match would add an empty string.
std::vector<std::string> all_matches(const std::string& text, const std::string& expression) {
  std::vector<std::string> found;
  const std::regex pattern(expression);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

// No match and an empty capture both give "", so a lost key shows up as a mismatch with the
// expected value.
std::string first_match(const std::string& text, const std::string& expression) {
  const std::vector<std::string> found = all_matches(text, expression);
  return found.empty() ? "" : found.front();
}

AppManifest manifest() {
  // The assets are static, so whatever the manifest may go on referring to outlives this call.
  static const std::array<unsigned char, 1> byte{0};
  static const std::array<EmbeddedAsset, 1> page{{{"/index.html", byte, 1}}};
  static std::vector<unsigned char> icon{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0,
                                         0,    13,  'I', 'H', 'D',  'R',  0,    0,    0, 32,
                                         0,    0,   0,   32,  8,    6,    0,    0,    0};
  static const std::array<EmbeddedAsset, 1> icons{{{"/32x32.png", icon, icon.size(), false}}};
  Result<AppManifest> built = build_app_manifest(page, icons);
  // ASSERT_TRUE can't be used in a function that returns a value. After a failed build the test is
  // marked failed and goes on with an empty manifest.
  EXPECT_TRUE(built) << built.error();
  return built ? std::move(built).value() : AppManifest{};
}

TEST(PackageMetadata, TheMenuEntryNamesAndDescribesTheProgramAsItsManifestDoes) {
  const AppManifest app = manifest();
  const std::string entry = read_text(kDesktopFolder / (app.identity.identifier + ".desktop"));
  ASSERT_FALSE(entry.empty());
  // The leading \n ties the key to the start of a line, so GenericName= is not taken for Name=. A
  // translated key such as Name[de]= does not match either.
  EXPECT_EQ(first_match(entry, R"(\nName=([^\n]*))"), app.identity.product_name);
  EXPECT_EQ(first_match(entry, R"(\nComment=([^\n]*))"), app.identity.description);
  EXPECT_EQ(first_match(entry, R"(\nIcon=([^\n]*))"), app.identity.identifier);
  EXPECT_EQ(first_match(entry, R"(\nStartupWMClass=([^\n]*))"), app.identity.identifier);
}

TEST(PackageMetadata, TheAppStreamListingIsTheProgramsAndItsNewestReleaseIsTheProgramsVersion) {
  const AppManifest app = manifest();
  const std::string listing =
      read_text(kDesktopFolder / (app.identity.identifier + ".metainfo.xml"));
  ASSERT_FALSE(listing.empty());
  EXPECT_EQ(first_match(listing, "<id>([^<]*)</id>"), app.identity.identifier);
  EXPECT_EQ(first_match(listing, "<name>([^<]*)</name>"), app.identity.product_name);
  const std::string launchable = first_match(listing, "<launchable type=\"desktop-id\">([^<]*)<");
  EXPECT_EQ(launchable, app.identity.identifier + ".desktop");
  // The name in the listing must also lead to a real file next to it, not just have the right
  // form.
  EXPECT_TRUE(fs::is_regular_file(kDesktopFolder / launchable));
  EXPECT_EQ(first_match(listing, "<icon type=\"stock\">([^<]*)<"), app.identity.identifier);
  // Only the first release element is compared, so a new release has to be added at the top of the
  // list.
  EXPECT_EQ(first_match(listing, "<release version=\"([^\"]*)\""), app.identity.version);
  const std::string changelog =
      read_text(kRepository / "backend/src/platform/linux/package/changelog");
  // Everything between the parentheses is compared, so a packaging revision such as "-1" after the
  // version would fail here.
  EXPECT_EQ(first_match(changelog, R"(^quenbrix \(([^)]*)\))"), app.identity.version);
}

TEST(PackageMetadata, EveryScreenshotTheListingNamesIsAPictureInTheRepository) {
  const std::string listing = read_text(kDesktopFolder / "com.tervok.quenbrix.metainfo.xml");
  const std::vector<std::string> images = all_matches(listing, "<image[^>]*>([^<]*)</image>");
  // Without this check a listing that is absent or names no image would pass, because the loop
  // would have nothing to do.
  ASSERT_GE(images.size(), 1u);
  for (const std::string& image : images) {
    ASSERT_TRUE(image.starts_with(kRepositoryFiles)) << image;
    // The prefix ends in a slash, which leaves a relative path. If the rest began with a slash,
    // operator/ would discard kRepository.
    const fs::path file = kRepository / image.substr(kRepositoryFiles.size());
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
    // Compares the eight-byte PNG signature, so a file of another format renamed to .png fails.
    EXPECT_TRUE(read_text(file).starts_with("\x89PNG\r\n\x1a\n")) << file;
  }
}

} // namespace
} // namespace quenbrix
