#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the X server knows of the program's top-level windows: their titles and size
// limits, and keys pressed and clicks made as a user would.
namespace quenbrix::e2e {

struct X11Window {
  unsigned long id = 0;
  std::string title; // _NET_WM_NAME, as UTF-8
  int width = 0;
  int height = 0;
  bool mapped = false;
  std::optional<int> min_width;
  std::optional<int> min_height;
};

// Every top-level window of the display.
std::vector<X11Window> list_windows(const std::string& display);
std::optional<X11Window> find_window(const std::string& display, const std::string& title);
// The same, waiting up to thirty seconds for the window to appear.
std::optional<X11Window> wait_for_window(const std::string& display, const std::string& title);
// The sizes (width, height) of the images in the window's _NET_WM_ICON, in their order.
std::vector<std::pair<int, int>> window_icon_sizes(const std::string& display,
                                                   unsigned long window);
// Focuses the window and presses one key (an X keysym name such as "Return" or "Escape").
bool press_key(const std::string& display, unsigned long window, const std::string& key);
// Presses the key in the window of that title again and again until `done` holds, for a
// dialog that takes keys only once it is ready (a file chooser filling its list); false when
// `done` never held within a minute.
bool press_key_until(const std::string& display, const std::string& title, const std::string& key,
                     const std::function<bool()>& done);
// The colour shown at (x, y) of the window as 0xRRGGBB, none when it cannot be read.
std::optional<unsigned long> pixel_at(const std::string& display, unsigned long window, int x,
                                      int y);
// Moves the pointer to (x, y) of the window and clicks `button` (1 left, 2 middle, 3 right).
bool click_at(const std::string& display, unsigned long window, int x, int y, unsigned int button);

} // namespace quenbrix::e2e
