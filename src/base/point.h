// A point in a plane of float coordinates (view points, window or emblem
// pixels: the user of it says which).
#pragma once

namespace base {

struct Point {
  float x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

}  // namespace base
