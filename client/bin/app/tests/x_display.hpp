#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::app::testing {

// A connection to an X display for driving one top-level window as a person
// would: pointer clicks, redraw requests and pictures of its content. Kept apart
// from the tests because Xlib's macros clash with GoogleTest's names.
class XDisplay {
 public:
  // Nothing when the display cannot be opened.
  static std::unique_ptr<XDisplay> open(const std::string& name);
  virtual ~XDisplay() = default;

  // Waits up to timeout_ms for a viewable top-level window of that title.
  virtual bool find_window(const std::string& title, int timeout_ms) = 0;
  // Moves the pointer to the point (in the window's pixels) and clicks there.
  virtual void click(int x, int y) = 0;
  // Asks the window to redraw itself, as when it is uncovered. Changes no state.
  virtual void expose() = 0;
  // The window's pixels, row by row; nothing when they cannot be read.
  virtual std::optional<std::vector<uint8_t>> picture() = 0;
};

} // namespace quorvel::app::testing
