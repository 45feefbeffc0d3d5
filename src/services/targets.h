// The geometry values the capture shares with the desktop helpers: a window
// a capture can snap to, and a monitor's rectangle. Global pixels are X
// root-window pixels.
#pragma once
#include <cstdint>
#include <string>

namespace targets {

// One on-screen window a capture can snap to, its frame including the
// window manager's decorations.
struct WindowTarget {
  std::string app;    // the owning program's name (WM_CLASS class), never empty
  std::string title;  // the window's title, empty when it has none
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const WindowTarget&) const = default;
};

// A rectangle in global pixels with the scale (pixels per point) of the
// screen it lies on, such as a corner card's area. Equal only when all five
// fields are equal, the scale compared exactly.
struct Area {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  float scale = 1.0f;
  bool operator==(const Area&) const = default;
};

// A monitor's rectangle.
using Monitor = Area;

}  // namespace targets
