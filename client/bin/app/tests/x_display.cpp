/*
 * Drives a real X server for window tests through Xlib. XDisplay::open connects by display name
 * and owns that connection, closing it on destruction, so copying is disabled. find_window polls
 * the top-level windows for a viewable one with the given title and remembers it. click, expose
 * and picture then act on window_, which is 0 until find_window has found a window.
 */
#include "x_display.hpp"

#include "quorvel/testing/eventually.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <chrono>
#include <cstring>

namespace quorvel::app::testing {
namespace {

class XlibDisplay final : public XDisplay {
 public:
  explicit XlibDisplay(Display* display)
      : display_(display) {}
  XlibDisplay(const XlibDisplay&) = delete;
  XlibDisplay& operator=(const XlibDisplay&) = delete;
  ~XlibDisplay() override { XCloseDisplay(display_); }

  bool find_window(const std::string& title, int timeout_ms) override {
    // The search is retried every 50 ms until the timeout, and window_ changes only on a find, so
    // a failed search leaves an earlier window in place.
    return test::eventually(
        [&] {
          const Window found = search(title);
          if (found != 0) {
            window_ = found;
          }
          return found != 0;
        },
        std::chrono::milliseconds(timeout_ms),
        std::chrono::milliseconds(50));
  }

  void click(int x, int y) override {
    // The pointer is warped over the spot first, then a synthetic press and release are sent to
    // the window. Window coordinates are translated to root coordinates for the events' root
    // fields.
    XWarpPointer(display_, 0, window_, 0, 0, 0, 0, x, y);
    XSync(display_, False);
    int root_x = 0;
    int root_y = 0;
    Window child = 0;
    XTranslateCoordinates(
        display_, window_, DefaultRootWindow(display_), x, y, &root_x, &root_y, &child);
    for (int type : {ButtonPress, ButtonRelease}) {
      XEvent event;
      std::memset(&event, 0, sizeof event);
      XButtonEvent& b = event.xbutton;
      b.type = type;
      b.display = display_;
      b.window = window_;
      b.root = DefaultRootWindow(display_);
      b.subwindow = 0;
      b.time = CurrentTime;
      b.x = x;
      b.y = y;
      b.x_root = root_x;
      b.y_root = root_y;
      // The release carries Button1Mask, as a real release does while the button is still down.
      b.state = type == ButtonRelease ? Button1Mask : 0;
      b.button = Button1;
      b.same_screen = True;
      XSendEvent(display_, window_, True, ButtonPressMask | ButtonReleaseMask, &event);
    }
    // XSync flushes and waits, so both events have reached the server before click returns.
    XSync(display_, False);
  }

  void expose() override {
    // Zero width and height clear the whole window, and True makes the server send Expose events
    // so the app repaints.
    XClearArea(display_, window_, 0, 0, 0, 0, True);
    XSync(display_, False);
  }

  std::optional<std::vector<uint8_t>> picture() override {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window_, &attributes) == 0) {
      return std::nullopt;
    }
    XImage* image = XGetImage(display_,
                              window_,
                              0,
                              0,
                              static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height),
                              AllPlanes,
                              ZPixmap);
    if (image == nullptr) {
      return std::nullopt;
    }
    // The bytes are copied raw, row padding included (bytes_per_line times height), before
    // XDestroyImage frees them; their layout follows the server's visual.
    size_t size = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height);
    std::vector<uint8_t> pixels(image->data, image->data + size);
    XDestroyImage(image);
    return pixels;
  }

 private:
  Window search(const std::string& title) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // Only direct children of the root are searched, and both each fetched name and the child list
    // are released with XFree.
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) {
      return 0;
    }
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes;
      if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
        if (title == name && XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
            attributes.map_state == IsViewable) {
          found = children[i];
        }
        XFree(name);
      }
    }
    if (children != nullptr) {
      XFree(children);
    }
    return found;
  }

  Display* display_;
  Window window_ = 0;
};

} // namespace

std::unique_ptr<XDisplay> XDisplay::open(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) {
    return nullptr;
  }
  return std::make_unique<XlibDisplay>(display);
}

} // namespace quorvel::app::testing
