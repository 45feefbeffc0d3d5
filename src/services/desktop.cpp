/*
 * Answers questions about the X11 desktop (its windows, screens, panels, pointer, focus and
 * brightness) and places the program's own windows on it. Two coordinate systems run through the
 * code: root pixels from the X server and Qt's points, which share each screen's native origin and
 * differ by its scale. Queries use the connection from x11::connection() and, without one, give
 * Qt's answer or an empty or neutral one. Floating windows go through place, prepare and reveal,
 * and their target frame is kept in widget properties while they are parked off-screen.
 */
#include "services/desktop.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "services/x11.h"
#include "services/log.h"
#include "base/text.h"
#include "base/ui.h"
#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"
#endif

namespace desktop {

// ---- geometry -------------------------------------------------------------

int32_t round_i32(double v) {
  // The limits are checked before the cast because casting a double outside the range of int32_t
  // is undefined. NaN fails every comparison and so needs its own exit. For example -2.5 gives -3
  // and 1e12 gives the largest int32_t.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (r >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

namespace {

// The unsigned counterpart of round_i32, used for sizes: NaN and anything not above zero give 0,
// and values too large stop at 4294967295.
uint32_t round_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  const double r = std::round(v);
  return r >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(r);
}

// A display's rectangle in root pixels: Qt keeps the screen's native origin
// and scales only its size.
struct PixelRect {
  double left, top, right, bottom;
};
// The origin is taken as it is and only the size is multiplied. A display at x 1920, 1280 points
// wide at scale 1.5, covers the pixels from 1920 up to 3840.
PixelRect pixels_of(const Display& d) { return {d.x, d.y, d.x + d.width * d.scale, d.y + d.height * d.scale}; }

// Qt's coordinates of a root-pixel position on the screen whose native
// origin is (ox, oy), and back.
double to_points(double px, double origin, double scale) { return origin + (px - origin) / scale; }
// The inverse of to_points, given the same origin and scale. With origin 1920 and scale 2, pixel
// 2120 is point 2020, and point 2020 is pixel 2120 again. The scale must not be zero on the way to
// points.
double to_pixels(double pt, double origin, double scale) { return origin + (pt - origin) * scale; }

// A position that lies on no screen, as in the gap beside a shorter monitor, falls back to the
// primary screen. The result is null when there is no primary screen either, so callers check it.
QScreen* screen_at_points(const QPoint& p) {
  for (QScreen* s : QGuiApplication::screens())
    if (s->geometry().contains(p)) return s;
  return QGuiApplication::primaryScreen();
}

// Works on root pixels, so it cannot use QScreen's own geometry test, which is in points. The
// displays are built in the order of the screen list, which lets the index from nearest_display
// pick the screen. With at least one screen a stray position still gets the nearest one.
QScreen* screen_at_pixels(double x, double y) {
  const auto screens = QGuiApplication::screens();
  std::vector<Display> ds;
  for (QScreen* s : screens) {
    const QRect g = s->geometry();
    ds.push_back({double(g.x()), double(g.y()), double(g.width()), double(g.height()), s->devicePixelRatio()});
  }
  if (auto i = nearest_display(ds, x, y)) return screens[int(*i)];
  return QGuiApplication::primaryScreen();
}

}  // namespace

// Empty when no QGuiApplication exists, which callers take as "no desktop". The list stops at 32
// screens.
std::vector<Display> displays() {
  std::vector<Display> out;
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return out;
  for (QScreen* s : QGuiApplication::screens()) {
    if (out.size() == 32) break;
    const QRect g = s->geometry();
    // Callers divide by this scale, so a missing or nonsensical ratio becomes 1.
    const double scale = g.width() > 0 && s->devicePixelRatio() > 0 ? s->devicePixelRatio() : 1.0;
    out.push_back({double(g.x()), double(g.y()), double(g.width()), double(g.height()), scale});
  }
  return out;
}

// First looks for a display that contains the point, then for the one with the smallest distance
// to it. On equal distances the earlier display wins, and an empty list gives nullopt.
std::optional<size_t> nearest_display(const std::vector<Display>& ds, double x, double y) {
  // Rectangles are half-open: a point on the edge two screens share belongs
  // to the one whose left or top edge it is.
  for (size_t i = 0; i < ds.size(); ++i) {
    const PixelRect r = pixels_of(ds[i]);
    if (r.left <= x && x < r.right && r.top <= y && y < r.bottom) return i;
  }
  std::optional<size_t> best;
  double best_distance = 0;
  for (size_t i = 0; i < ds.size(); ++i) {
    const PixelRect r = pixels_of(ds[i]);
    // The distance along one axis is zero between the two edges. For a display spanning x from 0
    // to 1920, a point at 1950 gives max(-1950, 30, 0) = 30. Squared distances are enough for
    // comparing, so no root is taken.
    const double dx = std::max({r.left - x, x - r.right, 0.0});
    const double dy = std::max({r.top - y, y - r.bottom, 0.0});
    const double distance = dx * dx + dy * dy;
    if (!best || distance < best_distance) best = i, best_distance = distance;
  }
  return best;
}

// The inset shortens the frame at its bottom edge alone. A frame at top 100 with height 78 and
// inset 16 covers y from 100 up to, but not including, 162.
bool inside_frame(double left, double top, double width, double height, double px, double py, double inset) {
  return left <= px && px < left + width && top <= py && py < top + height - inset;
}

// The frame is worked out in points from the bottom right corner of the work area and then turned
// into pixels around the screen's origin. Take a work area of 1920x1040 at 0,0, scale 2, a 340x78
// card, margin 14 and offset -16: left is 1566 and top 964, so the result is 680x156 pixels at
// 3132,1928. A positive offset raises the card and a negative one lowers it.
targets::Area corner_rect(double work_x, double work_y, double work_w, double work_h, double origin_x, double origin_y,
                          double scale, float width, float height, float margin, float offset) {
  const double left = work_x + work_w - margin - width;
  const double top = work_y + work_h - margin - offset - height;
  targets::Area m;
  m.x = round_i32(to_pixels(left, origin_x, scale));
  m.y = round_i32(to_pixels(top, origin_y, scale));
  m.width = round_u32(scale * width);
  m.height = round_u32(scale * height);
  m.scale = static_cast<float>(scale);
  return m;
}

// ---- the X connection and EWMH properties ---------------------------------

namespace {

using x11::connection;

// The root window of the connection's first screen, which every query here works on.
xcb_window_t root_of(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

// Filled by position in atoms(), so a new member needs its name at the same place in the list
// there and its own entry in the returned initializer.
struct Atoms {
  xcb_atom_t stacking, pid, name, utf8, extents, state, hidden, desktop, current_desktop, type, normal, dialog, utility,
      active;
};

// Sends all the name requests before reading the first reply, so the whole set costs one wait. A
// reply that fails leaves XCB_NONE in that slot and the others stay usable.
Atoms atoms(xcb_connection_t* c) {
  const char* names[] = {"_NET_CLIENT_LIST_STACKING",
                         "_NET_WM_PID",
                         "_NET_WM_NAME",
                         "UTF8_STRING",
                         "_NET_FRAME_EXTENTS",
                         "_NET_WM_STATE",
                         "_NET_WM_STATE_HIDDEN",
                         "_NET_WM_DESKTOP",
                         "_NET_CURRENT_DESKTOP",
                         "_NET_WM_WINDOW_TYPE",
                         "_NET_WM_WINDOW_TYPE_NORMAL",
                         "_NET_WM_WINDOW_TYPE_DIALOG",
                         "_NET_WM_WINDOW_TYPE_UTILITY",
                         "_NET_ACTIVE_WINDOW"};
  constexpr size_t N = sizeof names / sizeof *names;
  xcb_intern_atom_cookie_t cookies[N];
  for (size_t i = 0; i < N; ++i) cookies[i] = xcb_intern_atom(c, 0, uint16_t(strlen(names[i])), names[i]);
  xcb_atom_t out[N];
  for (size_t i = 0; i < N; ++i) {
    const auto r = x11::reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
    out[i] = r ? r->atom : XCB_NONE;
  }
  return {out[0], out[1], out[2], out[3],  out[4],  out[5],  out[6],
          out[7], out[8], out[9], out[10], out[11], out[12], out[13]};
}

// One property read: its bytes or 32-bit items.
struct Property {
  x11::Reply<xcb_get_property_reply_t> reply;
  std::string bytes() const {
    // A property of another format reads as empty, just like an absent one or a failed request, so
    // callers have one case to handle. items() does the same for anything but 32-bit data.
    if (!reply || reply->format != 8) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       size_t(xcb_get_property_value_length(reply.get())));
  }
  std::vector<uint32_t> items() const {
    if (!reply || reply->format != 32) return {};
    auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes, hence the division: a reply of 16 bytes holds 4 items.
    return std::vector<uint32_t>(v, v + xcb_get_property_value_length(reply.get()) / 4);
  }
};

// Text is limited by the same number of 32-bit units, so at most 16384 bytes of a title arrive. A
// longer property is cut, not refused.
constexpr uint32_t LONG_LIMIT = 4096;  // 32-bit items read at most from one property

xcb_get_property_cookie_t ask_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                       uint32_t items) {
  return xcb_get_property(c, 0, w, prop, type, 0, items);
}

xcb_get_property_cookie_t ask(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type = XCB_ATOM_ANY) {
  return ask_property(c, w, prop, type, LONG_LIMIT);
}

// Waits for the reply to a request made by ask or ask_property. Each cookie is good for one call,
// because the reply is handed over when it is read.
Property answer(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  return Property{x11::reply(xcb_get_property_reply(c, cookie, nullptr))};
}

// Sends and waits at once, which suits a single property of the root; read_clients batches its
// requests instead.
std::vector<uint32_t> root_items(xcb_connection_t* c, xcb_atom_t prop) {
  return answer(c, ask(c, root_of(c), prop)).items();
}

// The client windows, front to back.
std::vector<uint32_t> stacking_front_to_back(xcb_connection_t* c, const Atoms& a) {
  auto list = root_items(c, a.stacking);
  std::reverse(list.begin(), list.end());
  return list;
}

// Gives one entry for each id, in the order of the ids, so the stacking order survives. A window
// that closes in the meantime keeps its entry but is marked as not viewable, which makes
// select_targets skip it.
std::vector<ClientWindow> read_clients(xcb_connection_t* c, const Atoms& a, const std::vector<uint32_t>& ids) {
  struct Pending {
    xcb_get_property_cookie_t pid, cls, name, wm_name, extents, state, desktop, type;
    xcb_get_window_attributes_cookie_t attrs;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
  };
  const xcb_window_t root = root_of(c);
  std::vector<Pending> pending;
  pending.reserve(ids.size());
  for (uint32_t w : ids)  // every request first, then every reply: one round trip
    pending.push_back({ask(c, w, a.pid), ask(c, w, XCB_ATOM_WM_CLASS), ask(c, w, a.name), ask(c, w, XCB_ATOM_WM_NAME),
                       ask(c, w, a.extents), ask(c, w, a.state), ask(c, w, a.desktop), ask(c, w, a.type),
                       xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
                       xcb_translate_coordinates(c, w, root, 0, 0)});
  std::vector<ClientWindow> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    const Pending& p = pending[i];
    ClientWindow cw;
    cw.id = ids[i];
    if (auto v = answer(c, p.pid).items(); !v.empty()) cw.pid = v[0];
    // The class names the application better than the instance, so it is preferred:
    // "xterm\0XTerm\0" gives "XTerm". An empty class falls back to the instance, and text without
    // any zero byte is used whole.
    const std::string cls = answer(c, p.cls).bytes();  // "instance\0class\0"
    if (size_t zero = cls.find('\0'); zero != std::string::npos) {
      std::string klass = cls.substr(zero + 1);
      if (size_t end = klass.find('\0'); end != std::string::npos) klass.resize(end);
      cw.app = clean_title(klass.empty() ? cls.substr(0, zero) : klass);
    } else {
      cw.app = clean_title(cls);
    }
    // The UTF-8 title is asked for first; the older WM_NAME fills in when a client sets no other.
    std::string title = answer(c, p.name).bytes();
    if (title.empty()) title = answer(c, p.wm_name).bytes();
    cw.title = clean_title(title);
    const auto extents = answer(c, p.extents).items();
    for (uint32_t s : answer(c, p.state).items())
      if (s == a.hidden) cw.hidden = true;
    if (auto d = answer(c, p.desktop).items(); !d.empty()) cw.desktop = d[0];
    if (auto types = answer(c, p.type).items(); !types.empty()) {
      const uint32_t t = types[0];
      cw.kind = t == a.normal    ? ClientWindow::Kind::Normal
                : t == a.dialog  ? ClientWindow::Kind::Dialog
                : t == a.utility ? ClientWindow::Kind::Utility
                                 : ClientWindow::Kind::Other;
    }
    const auto attrs = x11::reply(xcb_get_window_attributes_reply(c, p.attrs, nullptr));
    cw.viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    const auto g = x11::reply(xcb_get_geometry_reply(c, p.geometry, nullptr));
    const auto o = x11::reply(xcb_translate_coordinates_reply(c, p.origin, nullptr));
    if (g && o) {
      // The property lists left, right, top, bottom, and anything but four items counts as no
      // frame. The geometry reply covers the client area, so the frame is added around it: a
      // client of 800x600 at 105,130 with extents 5, 5, 30, 5 becomes 810x635 at 100,100. The sums
      // are made in 64 bits because the extents are whatever the property holds.
      const int64_t left = extents.size() == 4 ? extents[0] : 0, right = extents.size() == 4 ? extents[1] : 0;
      const int64_t top = extents.size() == 4 ? extents[2] : 0, bottom = extents.size() == 4 ? extents[3] : 0;
      cw.x = round_i32(double(o->dst_x) - double(left));
      cw.y = round_i32(double(o->dst_y) - double(top));
      cw.width = round_i32(double(g->width) + double(left + right));
      cw.height = round_i32(double(g->height) + double(top + bottom));
    } else {
      cw.viewable = false;  // the window went away while it was read
    }
    out.push_back(std::move(cw));
  }
  return out;
}

// Windows without a platform handle are passed over, because calling winId() on one would create
// its native window as a side effect.
std::vector<uint32_t> own_windows() {
  std::vector<uint32_t> out;
  for (QWindow* w : QGuiApplication::allWindows())
    if (w->handle()) out.push_back(static_cast<uint32_t>(w->winId()));
  return out;
}

}  // namespace

// Makes one printable line of a string set by another program. A run of control characters or line
// separators becomes one space, and none at the start: "a\n\tb" gives "a b". The limit of 512
// counts the characters read, including those that are replaced or dropped, and keeps the work
// small for huge titles.
std::string clean_title(std::string_view raw) {
  const std::string text = base::lossy_utf8(raw);
  std::string out;
  size_t count = 0;
  for (size_t pos = 0; pos < text.size() && count < 512;) {
    const char32_t ch = base::decode_at(text, pos);
    if (base::is_control(ch) || ch == 0x2028 || ch == 0x2029) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      base::append_utf8(out, ch);
    }
    ++count;
  }
  return std::string(base::trim(out));
}

// Keeps the order of the clients, so a front-to-back list stays one. All its input comes in as
// arguments, with no call to the X server, so the rules can be tested on made-up windows.
std::vector<targets::WindowTarget> select_targets(const std::vector<ClientWindow>& clients,
                                                  std::optional<uint32_t> current_desktop, int64_t own_pid,
                                                  const std::vector<uint32_t>& own_windows,
                                                  const std::vector<Display>& ds) {
  std::vector<targets::WindowTarget> out;
  for (const ClientWindow& w : clients) {
    if (!w.viewable || w.hidden) continue;
    // The value 0xFFFFFFFF marks a window shown on all desktops. A window that names no desktop,
    // or a root that names no current one, also passes, since nothing then says that the window is
    // elsewhere.
    if (w.desktop && *w.desktop != 0xFFFFFFFFu && current_desktop && *w.desktop != *current_desktop) continue;
    if (w.kind == ClientWindow::Kind::Other) continue;
    if (w.pid && *w.pid == own_pid) continue;
    // Catches the program's own windows by id as well, for those that carry no process id.
    if (std::find(own_windows.begin(), own_windows.end(), w.id) != own_windows.end()) continue;
    if (w.app.empty()) continue;
    // The centre of the window decides which display's scale applies when it straddles two.
    // Without displays there is no scale to judge by, and the window is left out.
    const auto nearest = nearest_display(ds, w.x + w.width / 2.0, w.y + w.height / 2.0);
    if (!nearest) continue;
    const double scale = ds[*nearest].scale;
    // The minimum is in points, so it looks the same on every screen: at scale 2 a window 79
    // pixels wide is 39.5 points and dropped, while one of 80 pixels stays.
    if (w.width / scale < 40 || w.height / scale < 40) continue;
    out.push_back({w.app, w.title, w.x, w.y, w.width, w.height});
  }
  return out;
}

// Gathers the live state and leaves the choice to select_targets. A missing current desktop is
// passed on as nullopt, which turns the desktop test off rather than hiding every window.
std::vector<targets::WindowTarget> window_targets() {
  xcb_connection_t* c = connection();
  if (!c) return {};
  const Atoms a = atoms(c);
  const auto ids = stacking_front_to_back(c, a);
  const auto current = root_items(c, a.current_desktop);
  return select_targets(read_clients(c, a, ids), current.empty() ? std::nullopt : std::optional(current[0]),
                        int64_t(getpid()), own_windows(), displays());
}

// The result is in root pixels on both paths. The X server's answer is preferred because it
// already is in pixels and needs no scale; nullopt means that there is no display at all.
std::optional<std::pair<int32_t, int32_t>> cursor_position() {
  if (displays().empty()) return std::nullopt;
  if (xcb_connection_t* c = connection()) {
    if (const auto r = x11::reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, root_of(c)), nullptr)))
      return std::pair<int32_t, int32_t>{r->root_x, r->root_y};
  }
  // No X connection: Qt's position, turned into pixels on its screen.
  const QPoint p = QCursor::pos();
  QScreen* s = screen_at_points(p);
  const double scale = s ? s->devicePixelRatio() : 1.0;
  const QPoint o = s ? s->geometry().topLeft() : QPoint();
  return std::pair{round_i32(to_pixels(p.x(), o.x(), scale)), round_i32(to_pixels(p.y(), o.y(), scale))};
}

// Frame and pointer both come from Qt in points, so no conversion is needed. The inset goes to
// inside_frame and cuts off the bottom of the frame.
bool pointer_is_over(QWidget* window, float inset) {
  if (!window) return false;
  const QRect f = window->frameGeometry();
  const QPoint p = QCursor::pos();
  return inside_frame(f.x(), f.y(), f.width(), f.height(), p.x(), p.y(), inset);
}

// The process id of the active window as the window manager reports it. 0 stands for no
// connection, no active window or a window without a process id, and activate_app refuses that
// value, so the result can be handed back to it unchecked.
int64_t active_app() {
  xcb_connection_t* c = connection();
  if (!c) return 0;
  const Atoms a = atoms(c);
  const auto active = root_items(c, a.active);
  if (active.empty() || active[0] == XCB_NONE) return 0;
  const auto pid = answer(c, ask(c, active[0], a.pid, XCB_ATOM_CARDINAL)).items();
  return pid.empty() ? 0 : int64_t(pid[0]);
}

// The clients come front to back, so the first match is the application's frontmost suitable
// window. True means that the request was sent; the window manager still decides whether to follow
// it.
bool activate_app(int64_t pid) {
  xcb_connection_t* c = connection();
  if (!c || pid <= 0) return false;
  const Atoms a = atoms(c);
  for (const ClientWindow& w : read_clients(c, a, stacking_front_to_back(c, a))) {
    if (!w.pid || *w.pid != pid || w.kind == ClientWindow::Kind::Other) continue;
    // Asked as a pager (source 2), which window managers do not refuse as
    // focus stealing.
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w.id;
    ev.type = a.active;
    ev.data.data32[0] = 2;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // The message goes to the root window with the two substructure masks, since that is where a
    // window manager listens for such requests. The window meant is named inside the event.
    xcb_send_event(c, 0, root_of(c), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(c);
    return true;
  }
  return false;
}

// ---- placing and showing windows ------------------------------------------

namespace {

constexpr const char* PLACED = "quarlox_placed";      // the frame a prepared window waits for
constexpr const char* PREPARED = "quarlox_prepared";  // mapped off-screen until reveal

// Turns an area in pixels into Qt's points on the screen nearest its top left corner. The lower
// bound for the scale keeps the divisions below from blowing up on zero; at scale 2, a 680x156
// area becomes 340x78.
QRect points_of(const targets::Area& area) {
  float s = area.scale;
  if (!(s >= 0.1f)) s = 0.1f;  // also for a scale that is not a number
  QScreen* screen = screen_at_pixels(area.x, area.y);
  const QPoint o = screen ? screen->geometry().topLeft() : QPoint();
  return QRect(round_i32(to_points(area.x, o.x(), s)), round_i32(to_points(area.y, o.y(), s)),
               round_i32(area.width / double(s)), round_i32(area.height / double(s)));
}

}  // namespace

void place(QWidget* window, const targets::Area& area) {
  if (!window) return;
  const QRect frame = points_of(area);
  // A prepared window has to stay off-screen, so it takes the new size at once while its position
  // waits in PLACED for reveal.
  if (window->property(PREPARED).toBool()) {
    window->setProperty(PLACED, frame);
    window->resize(frame.size());
    return;
  }
  window->setGeometry(frame);
}

// Copies the area and holds the window weakly, so the returned function may run after the widget
// was deleted and then does nothing.
std::function<void()> place_later(QWidget* window, const targets::Area& area) {
  return [w = QPointer<QWidget>(window), area] {
    if (w) place(w, area);
  };
}

// Maps the window off-screen and without focus, so that reveal later has only to move it into
// view. Call place before or after it: before, the geometry is saved from the widget; after, place
// writes the saved frame itself.
void prepare(QWidget* window) {
  if (!window) return;
  const Qt::WindowFlags panel = Qt::Tool | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint |
                                Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
  // A second prepare must not save the geometry again, because by then it is the parking position
  // and reveal would leave the window out of sight.
  if (!window->property(PREPARED).toBool()) window->setProperty(PLACED, window->geometry());
  // Changing the flags of a widget hides it and may remake its native window, so this is done just
  // when one of them is missing.
  if ((window->windowFlags() & panel) != panel) window->setWindowFlags(window->windowFlags() | panel);
  window->setAttribute(Qt::WA_ShowWithoutActivating, true);
  window->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  window->setProperty(PREPARED, true);
  const QSize size = window->property(PLACED).toRect().size();
  // Parked with its whole area and 64 more points beyond the top left corner: a 340x78 card goes
  // to -404,-142.
  window->move(-size.width() - 64, -size.height() - 64);
  window->show();
  window->raise();
}

// Ends the prepared state and moves the window to its remembered frame before raising it. A window
// that was not prepared keeps its place and is just shown and raised, so calling this twice does
// no harm. Clearing PREPARED also makes later calls of place move the window at once.
void reveal(QWidget* window) {
  if (!window) return;
  if (window->property(PREPARED).toBool()) {
    window->setProperty(PREPARED, false);
    window->setGeometry(window->property(PLACED).toRect());
  }
  window->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  window->show();
  window->raise();
}

// Reveals the window and then takes the keyboard. The order matters: the native window that gets
// the focus has to exist and be mapped first.
void show(QWidget* window) {
  if (!window) return;
  reveal(window);
  if (base::on_ui_thread()) {
    window->activateWindow();
    // The window manager gives a window that bypasses it no focus: take it.
    if (xcb_connection_t* c = connection(); c && window->windowHandle()) {
      xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, static_cast<xcb_window_t>(window->winId()), XCB_CURRENT_TIME);
      xcb_flush(c);
    }
  }
  window->setCursor(Qt::CrossCursor);
}

// The answer itself is thrown away. The X server handles the requests of one connection in order,
// so once this reply is here, all that was sent earlier on the connection has been processed. It
// blocks until then; when_server_caught_up does the same without blocking.
void sync_with_server() {
  if (xcb_connection_t* c = connection(); c && base::on_ui_thread())
    x11::reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Sends the buffered requests without waiting for the server to act on them, unlike
// sync_with_server.
void flush() {
  if (xcb_connection_t* c = connection()) xcb_flush(c);
}

namespace {

// Checks once for the reply and otherwise tries again from a 1 ms timer, so the event loop keeps
// running in between. The callback is moved from one try to the next and runs when the wait ends,
// whether by a reply or an error.
void poll_caught_up(xcb_connection_t* c, unsigned int sequence, std::function<void()> then) {
  void* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  // Also true when the connection broke: nothing more will come.
  if (xcb_poll_for_reply(c, sequence, &reply, &error)) {
    // Reply and error are handed over by xcb and belong to this function; the one that was not set
    // is null, which free accepts.
    std::free(reply);
    std::free(error);
    then();
    return;
  }
  QTimer::singleShot(1, Qt::PreciseTimer, qApp,
                     [c, sequence, then = std::move(then)]() mutable { poll_caught_up(c, sequence, std::move(then)); });
}

}  // namespace

// The callback may run before this returns: at once without a connection or off the UI thread, and
// also when the first poll already finds the reply. Callers must have their state ready before the
// call.
void when_server_caught_up(std::function<void()> then) {
  xcb_connection_t* c = connection();
  if (!c || !base::on_ui_thread()) {
    then();
    return;
  }
  const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c);
  // Polling does not send what is still buffered, so without the flush the request might stay here
  // and the wait would not end.
  xcb_flush(c);
  poll_caught_up(c, cookie.sequence, std::move(then));
}

// By the EWMH convention a compositing manager owns the selection _NET_WM_CM_S0 for screen 0, so
// an owner means that one is running.
bool compositor_running() {
  xcb_connection_t* c = connection();
  if (!c) return false;
  const xcb_atom_t a = x11::atom(c, "_NET_WM_CM_S0", true);
  if (a == XCB_NONE) return false;
  const auto owner = x11::reply(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a), nullptr));
  return owner && owner->owner != XCB_NONE;
}

// Asks the window manager how thick the frame of a window will be, which works before the window
// is mapped. The answer comes as a property on the window, so it is polled for, 60 times with 5 ms
// in between. The caller can therefore be blocked for some 300 ms when the window manager does not
// answer.
std::optional<QMargins> frame_extents(QWidget* window) {
  xcb_connection_t* c = connection();
  if (!c || !window || !window->windowHandle()) return std::nullopt;
  const xcb_atom_t request = x11::atom(c, "_NET_REQUEST_FRAME_EXTENTS"), extents = x11::atom(c, "_NET_FRAME_EXTENTS");
  if (request == XCB_ATOM_NONE || extents == XCB_ATOM_NONE) return std::nullopt;
  const auto id = static_cast<xcb_window_t>(window->winId());
  xcb_client_message_event_t ask{};
  ask.response_type = XCB_CLIENT_MESSAGE;
  ask.format = 32;
  ask.window = id;
  ask.type = request;
  xcb_send_event(c, 0, root_of(c), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&ask));
  xcb_flush(c);
  for (int i = 0; i < 60; ++i) {
    // The property is in the order left, right, top, bottom while QMargins takes left, top, right,
    // bottom, hence the swapped indices: 5, 5, 30, 5 becomes QMargins(5, 30, 5, 5).
    if (const auto v = answer(c, ask_property(c, id, extents, XCB_ATOM_CARDINAL, 4)).items(); v.size() == 4)
      return QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// Centres the window together with its frame, while setGeometry takes the place of the content, so
// the frame's left and top are added back. For 400x300 on a 1920x1080 display at 0,0 with a frame
// of 5 left, 30 top, 5 right and 5 bottom, the outer size is 410x335 and the content goes to
// 760,402. Without an answer about the frame the content itself is centred.
void centre_on(QWidget* window, QSize size, const QRect& display) {
  if (!window) return;
  const QMargins frame = frame_extents(window).value_or(QMargins());
  const QSize outer = size.grownBy(frame);
  const QRect at(QPoint(display.x() + (display.width() - outer.width()) / 2 + frame.left(),
                        display.y() + (display.height() - outer.height()) / 2 + frame.top()),
                 size);
  window->setGeometry(at);
  // Qt centres a native window made without a place of its own. When the
  // place asked for here is that one (no frame, or no answer about it in
  // time), showing the widget leaves its window alone, the window goes up
  // without a position in its size hints, and the window manager puts it
  // where it likes. Setting it on the window itself makes it the window's own.
  if (QWindow* handle = window->windowHandle()) handle->setGeometry(at);
}

// Asks the server whether the window behind the widget still exists. Where it cannot ask, for lack
// of a connection or off the UI thread, it answers true, so doubt does not count as a lost window.
bool native_window_alive(QWidget* window) {
  xcb_connection_t* c = connection();
  if (!window || !window->windowHandle()) return false;
  if (!c || !base::on_ui_thread()) return true;
  xcb_generic_error_t* error = nullptr;
  x11::reply(xcb_get_window_attributes_reply(
      c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(window->winId())), &error));
  // A BadWindow error is the one answer that means the window is gone; a different error, or none,
  // counts as alive.
  return !(x11::reply(error) && error->error_code == XCB_WINDOW);
}

// The value need not be a window: X also reports the special values 0 for no focus and 1 for focus
// that follows the pointer. Nullopt means that the server could not be asked.
std::optional<uint32_t> input_focus() {
  xcb_connection_t* c = connection();
  if (!c || !base::on_ui_thread()) return std::nullopt;
  const auto reply = x11::reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!reply) return std::nullopt;
  return reply->focus;
}

// Prefers the partial strut, which says how far along its edge a panel reaches. The older whole
// strut has just the four widths and is taken to span the full edge: 0, 0, 30, 0 on a 1920x1080
// root becomes a top strut of 30 from x 0 to 1919. Four zero widths reserve nothing and give
// nullopt.
std::optional<Strut> strut_of(const std::vector<uint32_t>& partial, const std::vector<uint32_t>& whole,
                              uint32_t root_width, uint32_t root_height) {
  Strut s;
  if (partial.size() >= 12) {
    s = {partial[0], partial[1], partial[2], partial[3], partial[4],  partial[5],
         partial[6], partial[7], partial[8], partial[9], partial[10], partial[11]};
  } else if (whole.size() >= 4) {
    // The ends of a span are inclusive, so the last pixel is the size less one; a root of unknown
    // size 0 must not wrap around.
    const uint32_t last_x = root_width ? root_width - 1 : 0, last_y = root_height ? root_height - 1 : 0;
    s = {whole[0], whole[1], whole[2], whole[3], 0, last_y, 0, last_y, 0, last_x, 0, last_x};
  } else {
    return std::nullopt;
  }
  if (!s.left && !s.right && !s.top && !s.bottom) return std::nullopt;
  return s;
}

// Struts are measured from the edges of the root, not of the monitor, so each one is applied only
// where its inner edge falls inside this monitor and its span touches it. On the right half of a
// 3840x1080 root, a right strut of 60 ends at 3780 and cuts the width to 1860, while a left strut
// of 50 ends on the other monitor and is ignored. Several struts on one edge do not add up; the
// deepest wins.
QRect frame_less_struts(const QRect& monitor, const std::vector<Strut>& struts, uint32_t root_width,
                        uint32_t root_height) {
  // Edges as numbers that cannot wrap: the end ones one past the last pixel.
  int64_t left = monitor.x(), top = monitor.y();
  int64_t right = left + monitor.width(), bottom = top + monitor.height();
  const int64_t x0 = left, y0 = top, x1 = right, y1 = bottom;
  // Whether the span [from, to] of an edge's band meets the monitor's [lo, hi).
  auto meets = [](uint32_t from, uint32_t to, int64_t lo, int64_t hi) { return from < hi && int64_t(to) >= lo; };
  for (const Strut& s : struts) {
    // Each band's inner edge, where it ends towards the middle of the root.
    if (s.left && meets(s.left_from, s.left_to, y0, y1) && x0 < s.left && s.left < x1)
      left = std::max<int64_t>(left, s.left);
    if (s.right && meets(s.right_from, s.right_to, y0, y1)) {
      const int64_t edge = int64_t(root_width) - s.right;
      if (x0 < edge && edge < x1) right = std::min(right, edge);
    }
    if (s.top && meets(s.top_from, s.top_to, x0, x1) && y0 < s.top && s.top < y1) top = std::max<int64_t>(top, s.top);
    if (s.bottom && meets(s.bottom_from, s.bottom_to, x0, x1)) {
      // The strut counts up from the bottom of the root: 40 on a root 1080 high puts the edge at
      // 1040. On a shorter monitor that ends above that line the strut has no effect.
      const int64_t edge = int64_t(root_height) - s.bottom;
      if (y0 < edge && edge < y1) bottom = std::min(bottom, edge);
    }
  }
  // Opposite struts that leave no room between them are disregarded altogether, so callers do not
  // get an empty area.
  if (right <= left || bottom <= top) return monitor;
  return QRect(int(left), int(top), int(right - left), int(bottom - top));
}

namespace {

// The struts of the mapped windows that ask for one, and the root's size.
// Panels are looked for among the root's children and their children, since
// a window manager need not list docks among its clients (i3 does not) and a
// reparenting one puts each client inside a frame of its own.
struct Panels {
  std::vector<Strut> struts;
  uint32_t root_width = 0, root_height = 0;
};

// Collects the windows two levels deep, then reads their struts. A request that fails only
// shortens the list: a child that vanished adds no inner windows, and without a tree there are no
// struts at all.
Panels read_panels(xcb_connection_t* c) {
  Panels out;
  const xcb_window_t root = root_of(c);
  if (const auto g = x11::reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr))) {
    out.root_width = g->width;
    out.root_height = g->height;
  }
  auto children = [c](xcb_window_t w) { return xcb_query_tree(c, w); };
  std::vector<xcb_window_t> windows;
  if (const auto tree = x11::reply(xcb_query_tree_reply(c, children(root), nullptr))) {
    const xcb_window_t* top = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_query_tree_cookie_t> cookies;
    // All the child queries go out before the first reply is read, so the number of top-level
    // windows does not multiply the waiting time.
    for (int i = 0; i < n; ++i) cookies.push_back(children(top[i]));
    for (int i = 0; i < n; ++i) {
      windows.push_back(top[i]);
      if (const auto sub = x11::reply(xcb_query_tree_reply(c, cookies[size_t(i)], nullptr))) {
        const xcb_window_t* inner = xcb_query_tree_children(sub.get());
        windows.insert(windows.end(), inner, inner + xcb_query_tree_children_length(sub.get()));
      }
    }
  }
  const xcb_atom_t partial = x11::atom(c, "_NET_WM_STRUT_PARTIAL", true), whole = x11::atom(c, "_NET_WM_STRUT", true);
  // When neither name exists as an atom, no window can carry such a property and the per-window
  // requests are spared.
  if (partial == XCB_ATOM_NONE && whole == XCB_ATOM_NONE) return out;
  struct Pending {
    xcb_window_t window;
    xcb_get_property_cookie_t partial, whole;
    xcb_get_window_attributes_cookie_t attributes;
  };
  std::vector<Pending> pending;
  pending.reserve(windows.size());
  for (xcb_window_t w : windows)  // every request first, then every reply: one round trip
    pending.push_back({w, ask_property(c, w, partial, XCB_ATOM_CARDINAL, 12),
                       ask_property(c, w, whole, XCB_ATOM_CARDINAL, 4), xcb_get_window_attributes(c, w)});
  for (const Pending& p : pending) {
    const auto attributes = x11::reply(xcb_get_window_attributes_reply(c, p.attributes, nullptr));
    const auto strut =
        strut_of(partial ? answer(c, p.partial).items() : std::vector<uint32_t>{},
                 whole ? answer(c, p.whole).items() : std::vector<uint32_t>{}, out.root_width, out.root_height);
    // A panel that is hidden keeps its property, so the strut counts just while the window is
    // viewable.
    if (strut && attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) out.struts.push_back(*strut);
  }
  return out;
}

}  // namespace

// The part of a screen left over by panels, in points. Struts are in root pixels, so the screen is
// scaled up, cut and scaled back: at scale 2 a 60 pixel top panel on a 1920x1080 point screen at
// 0,0 leaves 1920x1050 at 0,30. Without a connection or off the UI thread it is the full geometry,
// and a null screen gives an empty rectangle.
QRect visible_frame(QScreen* screen) {
  if (!screen) return QRect();
  const QRect g = screen->geometry();
  xcb_connection_t* c = connection();
  if (!c || !base::on_ui_thread()) return g;
  const double scale = screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1.0;
  const QRect monitor(g.x(), g.y(), round_i32(g.width() * scale), round_i32(g.height() * scale));
  const Panels panels = read_panels(c);
  const QRect f = frame_less_struts(monitor, panels.struts, panels.root_width, panels.root_height);
  // Back to Qt's coordinates: the native origin kept, the rest scaled.
  const int left = round_i32(to_points(f.x(), g.x(), scale)), top = round_i32(to_points(f.y(), g.y(), scale));
  // The far edges are converted and rounded themselves and the size is taken from the difference,
  // so that two rounding errors do not add up at the right and bottom.
  const int right = round_i32(to_points(double(f.x()) + f.width(), g.x(), scale));
  const int bottom = round_i32(to_points(double(f.y()) + f.height(), g.y(), scale));
  return QRect(left, top, right - left, bottom - top);
}

// Chooses the screen under the pointer and returns pixels, ready for place. The sizes come in as
// points and are scaled by corner_rect. Nullopt off the UI thread, without a GUI application or
// without a screen.
std::optional<targets::Area> corner_area(float width, float height, float margin, float offset) {
  if (!base::on_ui_thread() || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
  QScreen* s = screen_at_points(QCursor::pos());
  if (!s) return std::nullopt;
  const QRect work = visible_frame(s);
  const QPoint o = s->geometry().topLeft();
  return corner_rect(work.x(), work.y(), work.width(), work.height(), o.x(), o.y(), s->devicePixelRatio(), width,
                     height, margin, offset);
}

// ---- screen access -------------------------------------------------------

namespace {

// Undoes the sRGB curve so that channels can be averaged as light. Channel 10 is 0.039 and takes
// the straight part near black, giving about 0.003; channel 128 takes the power branch and gives
// about 0.216.
double linear(uint8_t channel) {
  const double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

// The mean brightness of a patch of the screen, from 0 for black to 1 for white. The area is in
// root pixels, but keep is asked with coordinates relative to its top left corner. Nullopt when
// the patch cannot be read or keep turns every pixel down, which also avoids a division by zero.
std::optional<double> luminance_of(const QRect& area, const std::function<bool(int x, int y)>& keep) {
  xcb_connection_t* c = connection();
  if (!c || !base::on_ui_thread() || area.isEmpty() || area.x() < 0 || area.y() < 0) return std::nullopt;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // The reading below takes four bytes for each pixel, so other depths are turned away here.
  if (screen->root_depth != 24 && screen->root_depth != 32) return std::nullopt;
  const auto r = x11::reply(
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, int16_t(area.x()),
                                        int16_t(area.y()), uint16_t(area.width()), uint16_t(area.height()), ~0u),
                          nullptr));
  // An area off the screen gets an error, not an image.
  const size_t bytes = size_t(area.width()) * size_t(area.height()) * 4;
  // The loop reads the whole area without further checks, so a reply with fewer bytes than that
  // must stop here.
  if (!r || size_t(xcb_get_image_data_length(r.get())) < bytes) return std::nullopt;
  const uint8_t* px = xcb_get_image_data(r.get());  // B, G, R, X at 32 bits a pixel
  double sum = 0;
  size_t kept = 0;
  for (int y = 0; y < area.height(); ++y)
    for (int x = 0; x < area.width(); ++x) {
      if (!keep(x, y)) continue;
      // Rows follow each other without padding: in an area 10 wide, pixel 3,2 starts at byte (2 *
      // 10 + 3) * 4 = 92.
      const uint8_t* p = px + (size_t(y) * size_t(area.width()) + size_t(x)) * 4;
      // Red, green and blue are weighted by how bright they look, and the weights add up to 1, so
      // a white pixel counts as exactly one.
      sum += 0.2126 * linear(p[2]) + 0.7152 * linear(p[1]) + 0.0722 * linear(p[0]);
      ++kept;
    }
  if (!kept) return std::nullopt;
  return sum / double(kept);
}

bool can_capture_screen() { return true; }

// Reading the root window needs no permission on X11: there is nothing to ask for.
void ask_to_capture_screen() {}

}  // namespace desktop

#ifdef QUARLOX_TEST_BUILD
// Test builds reach the helpers whose buttons come later from the local socket.
namespace desktop {
// The handlers return nothing to the caller and report through the log instead, so a test reads
// its results there.
void register_test_commands() {
  instance::register_test_command("window-targets", [](const std::string&) {
    const auto list = window_targets();
    for (const auto& t : list)
      paths::log(fmt::format("window target {} | {} | {},{} {}x{}", t.app, t.title, t.x, t.y, t.width, t.height));
    paths::log(fmt::format("window targets: {}", list.size()));
  });
  instance::register_test_command("active-app",
                                  [](const std::string&) { paths::log(fmt::format("active app {}", active_app())); });
  instance::register_test_command("activate-app", [](const std::string& pid) {
    // Text that is not a number becomes 0, which activate_app refuses, so the log then says false.
    paths::log(fmt::format("activated {}: {}", pid, activate_app(std::atoll(pid.c_str()))));
  });
  instance::register_test_command("cursor-position", [](const std::string&) {
    auto p = cursor_position();
    paths::log(p ? fmt::format("cursor at {},{}", p->first, p->second) : std::string("cursor nowhere"));
  });
  // A plain window painted with the application palette, at x,y wxh.
  instance::register_test_command("theme-probe", [](const std::string&) {
    auto* w = new QWidget();
    w->setObjectName(QStringLiteral("theme-probe"));
    w->setWindowTitle(QStringLiteral("Quarlox theme probe"));
    w->setAutoFillBackground(true);
    w->setGeometry(200, 200, 400, 300);
    w->show();
    paths::log("theme probe shown");
  });
  // A corner card's path: placed, prepared off-screen, then revealed.
  instance::register_test_command("corner-probe", [](const std::string& step) {
    // The card outlives one command so that the steps can arrive separately; if it was destroyed
    // in between, the next step makes a new one.
    static QPointer<QWidget> card;
    if (!card) {
      card = new QWidget();
      card->setObjectName(QStringLiteral("corner-probe"));
      card->setWindowTitle(QStringLiteral("Quarlox corner probe"));
      card->setAutoFillBackground(true);
    }
    if (step == "prepare") {
      // Placed before prepare so that the corner is what prepare saves. When the card is already
      // prepared, place updates the saved frame instead, and both ways reveal finds the right
      // position.
      if (auto area = corner_area(340, 78, 14, -16)) place_later(card, *area)();
      prepare(card);
    } else if (step == "reveal") {
      reveal(card);
    } else if (step == "show") {
      show(card);
    }
    paths::log(fmt::format("corner probe {} at {},{} {}x{}", step, card->geometry().x(), card->geometry().y(),
                           card->width(), card->height()));
  });
}
}  // namespace desktop
#endif
