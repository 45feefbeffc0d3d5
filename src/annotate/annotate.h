// The drawing window: one per capture, opened on a decoded copy of the
// capture file; the marks are saved later as a new capture.
#pragma once
#include <QImage>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include <QPointer>

#include "library/history.h"

namespace annotate {

class DrawingView;

// Opens the drawing window on capture `id`, or brings its open one forward.
void open(uint64_t id);

// Opens the window for a decoded picture and records it in OpenWindows.
void show(uint64_t id, const history::Entry& entry, QImage picture);

// The drawing windows by capture id: no handle while the file is read and
// the window opened, then the window.
using OpenWindows = std::unordered_map<uint64_t, std::optional<QPointer<DrawingView>>>;
OpenWindows& open_windows();

struct WindowSize {
  int width = 0, height = 0;
  bool operator==(const WindowSize&) const = default;
};
// The window for a w x h picture on a display of dw x dh (none: no display),
// with `chrome` the height the window draws above and below the canvas.
WindowSize window_size(int w, int h, std::optional<std::pair<int, int>> display, int chrome = 96);

// Test builds: the socket commands that stand in for the buttons that open
// the window, and the hold on burns.
void register_test_commands();

}  // namespace annotate
