#pragma once

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

// The sizes the icon theme has: in the sources' icon folder ("{n}x{n}.png") and where the
// package installs them ("hicolor/{n}x{n}/apps/{name}.png"), each as (n, n), smallest first.
namespace quenbrix::e2e {

using IconSizes = std::vector<std::pair<int, int>>;

inline IconSizes sorted_sizes(IconSizes sizes) {
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

inline IconSizes sizes_named_in(const std::filesystem::path& folder, const std::regex& name,
                                const std::string& inside = "") {
  IconSizes sizes;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
    std::smatch size;
    const std::string file = item.path().filename().string();
    if (std::regex_match(file, size, name) && size[1] == size[2] &&
        std::filesystem::is_regular_file(inside.empty() ? item.path() : item.path() / inside)) {
      sizes.emplace_back(std::stoi(size[1]), std::stoi(size[2]));
    }
  }
  return sorted_sizes(sizes);
}

inline IconSizes source_icon_sizes(const std::filesystem::path& icon_folder) {
  return sizes_named_in(icon_folder, std::regex(R"(([0-9]+)x([0-9]+)\.png)"));
}

inline IconSizes installed_icon_sizes(const std::filesystem::path& hicolor,
                                      const std::string& name) {
  return sizes_named_in(hicolor, std::regex(R"(([0-9]+)x([0-9]+))"), "apps/" + name + ".png");
}

// The sizes the window's icon property on X takes of `theme`, smallest first: GDK keeps
// images while their widths, heights and pixels come to at most 262,144 values.
inline IconSizes sizes_the_window_takes(const IconSizes& theme) {
  IconSizes taken;
  long values = 0;
  for (const auto& [width, height] : sorted_sizes(theme)) {
    values += 2 + long(width) * height;
    if (values > 262144) {
      break;
    }
    taken.emplace_back(width, height);
  }
  return taken;
}

} // namespace quenbrix::e2e
