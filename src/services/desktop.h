// The desktop helpers the capture and the corner cards need, realised on
// X11: the window list (EWMH), screens, the pointer, the active window's program,
// placing and showing windows, window frames and the screen access. Global
// pixels are X root-window pixels.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QMargins>
#include <QRect>

#include "services/targets.h"

class QScreen;
class QWidget;
class QWindow;

namespace desktop {

// One screen: its rectangle in Qt's coordinates (points; the origin is the
// screen's root-pixel origin, the size is scaled) and its pixels per point.
struct Display {
  double x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
  bool operator==(const Display&) const = default;
};

// The screens, at most 32, primary first.
std::vector<Display> displays();
// The display nearest to a point in root pixels: the smallest squared
// distance to its pixel rectangle; on a tie the earlier one. None when empty.
std::optional<size_t> nearest_display(const std::vector<Display>& displays, double x, double y);
// Nearest whole number, halves away from zero, clamped to 32 bits.
int32_t round_i32(double v);

// What the window list reads of one top-level client window.
struct ClientWindow {
  uint32_t id = 0;
  std::optional<int64_t> pid;
  std::string app;    // WM_CLASS class
  std::string title;  // _NET_WM_NAME, else WM_NAME
  bool viewable = false;
  bool hidden = false;              // _NET_WM_STATE_HIDDEN (minimised)
  std::optional<uint32_t> desktop;  // _NET_WM_DESKTOP; 0xFFFFFFFF is every desktop
  enum class Kind { Normal, Dialog, Utility, Other } kind = Kind::Normal;
  int32_t x = 0, y = 0, width = 0, height = 0;  // the frame, decorations included
};

// The windows a capture can snap to, from the clients front to back.
std::vector<targets::WindowTarget> select_targets(const std::vector<ClientWindow>& clients,
                                                  std::optional<uint32_t> current_desktop, int64_t own_pid,
                                                  const std::vector<uint32_t>& own_windows,
                                                  const std::vector<Display>& displays);
// The on-screen windows of other programs, front to back, frames in root pixels.
std::vector<targets::WindowTarget> window_targets();
// A window title from another client made safe to keep and show: valid
// UTF-8, no control characters, at most 512 characters.
std::string clean_title(std::string_view raw);

// The pointer in root pixels; none when there is no screen.
std::optional<std::pair<int32_t, int32_t>> cursor_position();
// Whether the pointer is inside the window's frame, leaving out its bottom
// `inset` points; false for no window.
bool pointer_is_over(QWidget* window, float inset);
// The same test on plain numbers, y growing downward: the frame's rows are
// top to top + height, end excluded, like its columns.
bool inside_frame(double left, double top, double width, double height, double px, double py, double inset);

// The process id of the program owning the active window; 0 when none.
int64_t active_app();
// Gives the input focus back to the front window of process `pid`; false
// when it has no window.
bool activate_app(int64_t pid);

// What a panel keeps for itself along the root window's edges (EWMH struts,
// root pixels): each edge's depth, and the first and last pixel of the other
// axis that the band covers.
struct Strut {
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
  uint32_t left_from = 0, left_to = 0, right_from = 0, right_to = 0;
  uint32_t top_from = 0, top_to = 0, bottom_from = 0, bottom_to = 0;
  bool operator==(const Strut&) const = default;
};
// A window's strut from its _NET_WM_STRUT_PARTIAL (12 values), else from its
// _NET_WM_STRUT (4 values, each band along a whole edge of the root); none
// when it has neither or asks for nothing.
std::optional<Strut> strut_of(const std::vector<uint32_t>& partial, const std::vector<uint32_t>& whole,
                              uint32_t root_width, uint32_t root_height);
// A monitor's rectangle (root pixels) less the bands of the struts that reach
// into it. A band that covers the monitor from one side to the other is a
// panel's on a monitor beyond it and takes nothing from this one.
QRect frame_less_struts(const QRect& monitor, const std::vector<Strut>& struts, uint32_t root_width,
                        uint32_t root_height);
// The visible frame of a screen in Qt's coordinates (points): its rectangle
// less the struts of the panels on it, read from the panels' own windows, so
// that it is right with several monitors (where Qt's available geometry is
// the whole monitor) and where the window manager publishes no work area.
// The screen's whole rectangle without an X connection; empty for none.
QRect visible_frame(QScreen* screen);

// The area of a `width` x `height` point card `margin` points inside the
// bottom-right corner of the visible frame of the screen under the pointer,
// raised by `offset`; none off the UI thread or without a screen.
std::optional<targets::Area> corner_area(float width, float height, float margin, float offset);
// The same from a work area (points, y down), the screen's origin and scale.
targets::Area corner_rect(double work_x, double work_y, double work_w, double work_h, double origin_x, double origin_y,
                          double scale, float width, float height, float margin, float offset);

// Gives the window the area's rectangle (root pixels, scale at least 0.1).
void place(QWidget* window, const targets::Area& area);
// A step that places the window later; does nothing once the window is gone.
std::function<void()> place_later(QWidget* window, const targets::Area& area);
// Without a compositor a transparent window would still be seen: a prepared
// window is a borderless panel that takes no focus and no clicks, mapped
// off-screen until reveal.
void prepare(QWidget* window);
// Puts a prepared window where it was placed and lets it take clicks, without
// taking the focus.
void reveal(QWidget* window);
// Reveals the window and gives it the input focus and a crosshair cursor.
void show(QWidget* window);
// The window that has the X input focus; none when it cannot be asked.
std::optional<uint32_t> input_focus();
// Waits until the X server has handled every request Qt sent so far.
void sync_with_server();
// Runs `then` from the event loop once the X server has handled every
// request Qt sent so far, without holding the UI thread meanwhile (a copy
// of a large picture can keep the server busy for tens of milliseconds). At
// once when there is no X connection.
void when_server_caught_up(std::function<void()> then);
// Sends the requests Qt queued for the X server (a mask change, a raise) now,
// without waiting for them.
void flush();
// Whether a compositing manager runs on the first screen (only then is
// window translucency real).
bool compositor_running();
// The frame the window manager puts (or will put, before it is mapped)
// around the window, asked with _NET_REQUEST_FRAME_EXTENTS; none without an
// X connection or an answer within 300 ms.
std::optional<QMargins> frame_extents(QWidget* window);
// Gives a window that is not shown yet the client area `size` with its frame
// (the one the window manager says it will add) centred on `display` (Qt's
// coordinates), and asks the window manager for that place outright.
void centre_on(QWidget* window, QSize size, const QRect& display);
// Whether the window's X window is still there: another program (a
// `windowclose`, a misbehaving window manager) can destroy it behind Qt's
// back, and Qt keeps using the dead id. True when it cannot be asked.
bool native_window_alive(QWidget* window);

// The mean relative luminance (sRGB, 0 black to 1 white) of the screen's
// pixels in `area` (root pixels) for which `keep(x, y)` holds, x and y from
// the area's top-left corner; none without an X connection, for an area
// not wholly on the screen, or when no pixel is kept.
std::optional<double> luminance_of(const QRect& area, const std::function<bool(int x, int y)>& keep);

// X11 needs no permission to read the screen: always granted.
bool can_capture_screen();
// Asks for the permission to capture the screen when it is missing: nothing
// to ask on X11.
void ask_to_capture_screen();

#ifdef QUARLOX_TEST_BUILD
// Test builds: the commands of this module on the local socket (the window
// list, the pointer, the active window's app, probes of the theme and a corner card).
void register_test_commands();
#endif

}  // namespace desktop
