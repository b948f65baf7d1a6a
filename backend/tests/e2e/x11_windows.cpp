/*
 * Looks at and drives windows from outside the program, through Xlib and the XTest extension. Each
 * query or input call opens its own display connection and closes it on return, so no connection
 * is shared between calls. `list_windows` takes a snapshot, `find_window` filters it by title, and
 * `wait_for_window` and `press_key_until` poll on top of that. Synthetic input names no target
 * window: keys go to the focused window and clicks to whatever lies under the pointer, which is
 * why `bring_to_front` runs before either is sent.
 */
#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace quenbrix::e2e {

namespace {

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

// Reads the title as raw bytes. A window without the property, or with one of another type, gives
// an empty string. The length of 1024 counts 32-bit units, so at most 4096 bytes are read.
std::string utf8_title(Display* display, Window window) {
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) {
    XFree(data);
  }
  return title;
}

// Raises and focuses the window, and gives the server time to act on it before input.
void bring_to_front(Display* display, Window window) {
  XRaiseWindow(display, window);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  // Waits until the server has processed both requests; the pause after it leaves the window time
  // to react.
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

} // namespace

std::vector<X11Window> list_windows(const std::string& display_name) {
  std::vector<X11Window> windows;
  DisplayPtr display(XOpenDisplay(display_name.c_str()));
  // A display that cannot be opened gives the same empty list as one without windows.
  if (!display) {
    return windows;
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &children, &count);
  for (unsigned int i = 0; i < count; ++i) {
    X11Window window;
    window.id = children[i];
    window.title = utf8_title(display.get(), children[i]);
    XWindowAttributes attributes;
    // If the attributes cannot be read, `mapped` stays false and `find_window` passes over the
    // entry.
    if (XGetWindowAttributes(display.get(), children[i], &attributes)) {
      window.width = attributes.width;
      window.height = attributes.height;
      window.mapped = attributes.map_state == IsViewable;
    }
    XSizeHints hints{};
    long supplied = 0;
    // The minimum size is filled in when the window's hints carry it; otherwise the optionals stay
    // empty, which differs from a minimum of zero.
    if (XGetWMNormalHints(display.get(), children[i], &hints, &supplied) &&
        (hints.flags & PMinSize) != 0) {
      window.min_width = hints.min_width;
      window.min_height = hints.min_height;
    }
    windows.push_back(window);
  }
  if (children != nullptr) {
    XFree(children);
  }
  return windows;
}

std::optional<X11Window> find_window(const std::string& display, const std::string& title) {
  for (const X11Window& window : list_windows(display)) {
    // The title must match exactly, and a window that exists but is not yet viewable does not
    // count. If several match, the first in the server's order is returned.
    if (window.title == title && window.mapped) {
      return window;
    }
  }
  return std::nullopt;
}

std::optional<X11Window> wait_for_window(const std::string& display, const std::string& title) {
  // 300 attempts with 100 ms between them make the thirty seconds; the time the queries take comes
  // on top.
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (std::optional<X11Window> window = find_window(display, title)) {
      return window;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

std::vector<std::pair<int, int>> window_icon_sizes(const std::string& display_name,
                                                   unsigned long window) {
  std::vector<std::pair<int, int>> sizes;
  DisplayPtr display(XOpenDisplay(display_name.c_str()));
  if (!display) {
    return sizes;
  }
  const Atom icon = XInternAtom(display.get(), "_NET_WM_ICON", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Format 32 comes back as one long per value: width, height, then its pixels, per image.
  if (XGetWindowProperty(display.get(), window, icon, 0, 16L * 1024 * 1024, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    // Steps from one image header to the next. With a 16x16 and a 32x32 image, the headers are at
    // 0 and at 2 + 256 = 258, and the walk ends at 258 + 2 + 1024 = 1284. The condition makes sure
    // that both header values are there before they are read.
    for (unsigned long at = 0; at + 2 <= count;) {
      const unsigned long width = values[at];
      const unsigned long height = values[at + 1];
      sizes.emplace_back(static_cast<int>(width), static_cast<int>(height));
      at += 2 + width * height;
    }
  }
  if (data != nullptr) {
    XFree(data);
  }
  return sizes;
}

bool press_key(const std::string& display_name, unsigned long window, const std::string& key) {
  DisplayPtr display(XOpenDisplay(display_name.c_str()));
  if (!display) {
    return false;
  }
  const KeySym symbol = XStringToKeysym(key.c_str());
  const KeyCode code = XKeysymToKeycode(display.get(), symbol);
  // An unknown key name, or a key the keyboard layout lacks, is refused before the focus is
  // changed.
  if (symbol == NoSymbol || code == 0) {
    return false;
  }
  bring_to_front(display.get(), window);
  XTestFakeKeyEvent(display.get(), code, True, CurrentTime);
  XTestFakeKeyEvent(display.get(), code, False, CurrentTime);
  XSync(display.get(), False);
  return true;
}

bool click_at(const std::string& display_name, unsigned long window, int x, int y,
              unsigned int button) {
  DisplayPtr display(XOpenDisplay(display_name.c_str()));
  if (!display) {
    return false;
  }
  int root_x = 0;
  int root_y = 0;
  Window child = 0;
  // XTest moves the pointer in root coordinates, so the window's own point is translated first.
  // This fails when the window is on another screen.
  if (!XTranslateCoordinates(display.get(), window, DefaultRootWindow(display.get()), x, y, &root_x,
                             &root_y, &child)) {
    return false;
  }
  // The pointer moves before the window is raised, so the pause in `bring_to_front` also lets the
  // program notice the pointer before the button goes down.
  XTestFakeMotionEvent(display.get(), DefaultScreen(display.get()), root_x, root_y, CurrentTime);
  bring_to_front(display.get(), window);
  XTestFakeButtonEvent(display.get(), button, True, CurrentTime);
  XTestFakeButtonEvent(display.get(), button, False, CurrentTime);
  XSync(display.get(), False);
  return true;
}

std::optional<unsigned long> pixel_at(const std::string& display_name, unsigned long window, int x,
                                      int y) {
  DisplayPtr display(XOpenDisplay(display_name.c_str()));
  if (!display) {
    return std::nullopt;
  }
  // A point outside the window is an X error, which would end the test program.
  const XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XImage* image = XGetImage(display.get(), window, x, y, 1, 1, AllPlanes, ZPixmap);
  // Errors still on their way have to arrive while the quiet handler is in place, because the
  // handler applies to the whole process and is put back next.
  XSync(display.get(), False);
  XSetErrorHandler(previous);
  if (image == nullptr) {
    return std::nullopt;
  }
  const unsigned long value = XGetPixel(image, 0, 0);
  // Moves one colour down to the lowest bits by the count of zeros at the end of its mask. With
  // mask 0xFF0000 and pixel 0x123456, the masked 0x120000 is shifted 16 places to 0x12.
  const auto channel = [value](unsigned long mask) {
    unsigned long shifted = value & mask;
    for (unsigned long m = mask; m != 0 && (m & 1) == 0; m >>= 1) {
      shifted >>= 1;
    }
    return shifted & 0xFF;
  };
  const unsigned long rgb = (channel(image->red_mask) << 16) | (channel(image->green_mask) << 8) |
                            channel(image->blue_mask);
  XDestroyImage(image);
  return rgb;
}

bool press_key_until(const std::string& display, const std::string& title, const std::string& key,
                     const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // `done` is asked before the first press, so a condition that already holds sends no key. A
  // missing window or failed press is simply tried again after the pause.
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (const std::optional<X11Window> window = find_window(display, title)) {
      press_key(display, window->id, key);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Asked once more, so that a last press taking effect near the deadline counts. `done` therefore
  // has to stay true once it has become true.
  return done();
}

} // namespace quenbrix::e2e
