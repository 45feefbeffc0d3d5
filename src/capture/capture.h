// The monitors and their capture: monitor rectangles in X root pixels from
// RandR, and the freeze of every monitor through MIT-SHM into buffers made
// ahead of time (a plain image read when shared memory is not available).
#pragma once
#include <QImage>
#include <vector>

#include "base/error.h"
#include "services/targets.h"

namespace capture {

// One frozen monitor. `image` holds B,G,R,X bytes per pixel (QImage's RGB32 on
// a little-endian machine), rows without padding; the fourth byte is whatever
// the server left there, which RGB32 and every reader of a crop take as
// opaque. Moved, never copied: its bytes live in a buffer that goes back to
// the pool when the last reference (a crop's among them) is dropped.
struct MonitorFrame {
  QImage image;
  targets::Monitor monitor;
  // A pixmap of the X server over the same bytes (0 without shared memory),
  // of `depth` bits, valid while `image` is held.
  uint32_t pixmap = 0;
  uint8_t depth = 0;
  MonitorFrame() = default;
  MonitorFrame(QImage i, targets::Monitor m) : image(std::move(i)), monitor(m) {}
  MonitorFrame(MonitorFrame&&) = default;
  MonitorFrame& operator=(MonitorFrame&&) = default;
  MonitorFrame(const MonitorFrame&) = delete;
  MonitorFrame& operator=(const MonitorFrame&) = delete;
};

// A picture of one rectangle of the screen (global pixels, `scale` of the
// display it lies on), BGRA like a frame. Callable from any thread.
base::Result<QImage> grab_rect(const targets::Area& rect);

// The monitors, in RandR's order (the root window when RandR lists none).
base::Result<std::vector<targets::Monitor>> monitors();
// One frame per monitor, in the order of `monitors()`.
base::Result<std::vector<MonitorFrame>> grab_all();
// One frame of each of these monitors, in their order; callable from any thread.
base::Result<std::vector<MonitorFrame>> grab(const std::vector<targets::Monitor>& monitors);
// Opens the connection and makes one buffer per monitor, its pages touched
// and the screen read into it once, so that the first capture neither maps
// fresh pages nor waits for the server's first write into them (hundreds of
// milliseconds on a large screen where page faults are dear). The read goes a
// band at a time, so that neither the X server nor a capture waits long
// behind it. Callable from any thread.
void warm_buffers(const std::vector<targets::Monitor>& monitors);

#ifdef QUARLOX_TEST_BUILD
// Test builds: the commands of this module on the local socket ("grab-rect").
void register_test_commands();
#endif

namespace imp {

// A monitor as RandR reports it: root pixels.
struct RawMonitor {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

// A monitor with the scale of the display Qt shows at its origin (1 without one).
base::Result<targets::Monitor> describe(const RawMonitor& m);
// The part of `rect` that grab_rect reads: `rect` cut to the monitor holding
// its top-left pixel. Fails (context "finding the monitor") when no monitor
// holds that pixel.
base::Result<RawMonitor> region_on(const targets::Monitor& rect, const std::vector<RawMonitor>& monitors);

// Sets the fourth byte of every whole pixel to 255: what a 24-bit screen at
// 32 bits per pixel leaves there is undefined. The first three bytes are
// already blue, green, red.
void set_opaque(uint8_t* bytes, size_t length);

}  // namespace imp

}  // namespace capture
