// The program as the Debian package installs it. scripts/check-package.sh runs these with
// QUENBRIX_INSTALLED_PROGRAM=/usr/bin/quenbrix once the package is installed; elsewhere they
// are left out. The installed program starts under the harness and its bridge answers, it
// reads a PDF through the helper installed beside it, its window carries the icon at every
// size the package installs that X's icon property takes, and its menu entry names it, describes it
// and finds its icon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "app_session.h"
#include "document_text.h"
#include "icon_sizes.h"
#include "x11_windows.h"

namespace quenbrix::e2e {
namespace {

const char* const kIconName = "com.tervok.quenbrix";

fs::path installed_program() {
  const char* program = std::getenv("QUENBRIX_INSTALLED_PROGRAM");
  return program != nullptr ? fs::path(program) : fs::path();
}

// The installation's prefix: /usr for /usr/bin/quenbrix.
fs::path prefix_of(const fs::path& program) {
  return program.parent_path().parent_path();
}

// The keys of a desktop entry's [Desktop Entry] group.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::ifstream in(file);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) {
      in_group = line == "[Desktop Entry]";
    } else if (const std::size_t equals = line.find('='); in_group && equals != std::string::npos) {
      keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return keys;
}

class InstalledPackageTest : public ::testing::Test {
protected:
  void SetUp() override {
    program_ = installed_program();
    if (program_.empty()) {
      GTEST_SKIP() << "QUENBRIX_INSTALLED_PROGRAM names no installed program";
    }
    ASSERT_TRUE(fs::is_regular_file(program_)) << program_;
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "---- program output ----\n" << read_file_text(profile_.program_log()) << "\n";
    }
  }

  fs::path program_;
  TestProfile profile_;
};

TEST_F(InstalledPackageTest, StartsAndItsBridgeAnswers) {
  AppSession app(profile_, program_);
  const InvokeOutcome has_key = app.invoke("has_api_key");
  ASSERT_TRUE(has_key.ok) << has_key.value;
  EXPECT_EQ(has_key.value, false);
  EXPECT_TRUE(
      app.wait_for("document.querySelector('#app h1')?.textContent === 'Welcome to Quenbrix 👋'"));
  app.screenshot_window("installed-first-run");
}

TEST_F(InstalledPackageTest, ReadsAPdfThroughTheHelperInstalledBesideIt) {
  ASSERT_TRUE(fs::is_regular_file(program_.parent_path() / "quenbrix-pdf-text"));
  AppSession app(profile_, program_);
  EXPECT_EQ(extract_document_text(app, "Letter.pdf", document_fixture("owner-password.pdf")),
            "Locked away");
}

TEST_F(InstalledPackageTest, WindowCarriesTheIconAtTheSizesThePackageInstalls) {
  const IconSizes installed =
      installed_icon_sizes(prefix_of(program_) / "share/icons/hicolor", kIconName);
  ASSERT_GE(installed.size(), 8u);
  AppSession app(profile_, program_);
  const std::optional<X11Window> window = find_window(app.display(), kWindowTitle);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(sorted_sizes(window_icon_sizes(app.display(), window->id)),
            sizes_the_window_takes(installed));
}

TEST_F(InstalledPackageTest, MenuEntryNamesDescribesAndStartsTheProgramWithItsIcon) {
  const fs::path share = prefix_of(program_) / "share";
  std::map<std::string, std::string> entry =
      desktop_entry(share / "applications" / (std::string(kIconName) + ".desktop"));
  EXPECT_EQ(entry["Type"], "Application");
  EXPECT_EQ(entry["Name"], "Quenbrix");
  EXPECT_EQ(entry["Comment"], "BYO-key desktop chat client for GLM-5.2 on Scaleway");
  EXPECT_EQ(prefix_of(program_) / "bin" / entry["Exec"], program_);
  EXPECT_EQ(entry["Icon"], kIconName);
  // The theme finds the icon at every size, and scalable.
  const fs::path hicolor = share / "icons/hicolor";
  for (const auto& [width, height] : installed_icon_sizes(hicolor, entry["Icon"])) {
    const fs::path png = hicolor / (std::to_string(width) + "x" + std::to_string(height)) / "apps" /
                         (entry["Icon"] + ".png");
    const std::string header = read_file_text(png).substr(0, 24);
    ASSERT_EQ(header.size(), 24u) << png;
    const auto u32 = [&](std::size_t at) {
      return (static_cast<unsigned char>(header[at]) << 24) |
             (static_cast<unsigned char>(header[at + 1]) << 16) |
             (static_cast<unsigned char>(header[at + 2]) << 8) |
             static_cast<unsigned char>(header[at + 3]);
    };
    EXPECT_EQ(u32(16), width) << png;
    EXPECT_EQ(u32(20), height) << png;
  }
  EXPECT_TRUE(fs::is_regular_file(hicolor / "scalable/apps" / (entry["Icon"] + ".svg")));
  EXPECT_TRUE(fs::is_regular_file(share / "metainfo" / (std::string(kIconName) + ".metainfo.xml")));
}

} // namespace
} // namespace quenbrix::e2e
