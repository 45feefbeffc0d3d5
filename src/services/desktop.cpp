#include "services/desktop.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QVariant>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

#include "services/x11.h"
#include "services/hotkey_text.h"
#include "services/paths.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/ui.h"
#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"
#endif

namespace desktop {

// ---- geometry -------------------------------------------------------------

int32_t round_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (r >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

namespace {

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
PixelRect pixels_of(const Display& d) { return {d.x, d.y, d.x + d.width * d.scale, d.y + d.height * d.scale}; }

// Qt's coordinates of a root-pixel position on the screen whose native
// origin is (ox, oy), and back.
double to_points(double px, double origin, double scale) { return origin + (px - origin) / scale; }
double to_pixels(double pt, double origin, double scale) { return origin + (pt - origin) * scale; }

QScreen* screen_at_points(const QPoint& p) {
  for (QScreen* s : QGuiApplication::screens())
    if (s->geometry().contains(p)) return s;
  return QGuiApplication::primaryScreen();
}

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

std::vector<Display> displays() {
  std::vector<Display> out;
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return out;
  for (QScreen* s : QGuiApplication::screens()) {
    if (out.size() == 32) break;
    const QRect g = s->geometry();
    const double scale = g.width() > 0 && s->devicePixelRatio() > 0 ? s->devicePixelRatio() : 1.0;
    out.push_back({double(g.x()), double(g.y()), double(g.width()), double(g.height()), scale});
  }
  return out;
}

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
    const double dx = std::max({r.left - x, x - r.right, 0.0});
    const double dy = std::max({r.top - y, y - r.bottom, 0.0});
    const double distance = dx * dx + dy * dy;
    if (!best || distance < best_distance) best = i, best_distance = distance;
  }
  return best;
}

bool inside_frame(double left, double top, double width, double height, double px, double py, double inset) {
  return left <= px && px < left + width && top < py && py <= top + height - inset;
}

capture::Monitor corner_rect(double work_x, double work_y, double work_w, double work_h, double origin_x,
                             double origin_y, double scale, float width, float height, float margin, float offset) {
  const double left = work_x + work_w - margin - width;
  const double top = work_y + work_h - margin - offset - height;
  capture::Monitor m;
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

xcb_window_t root_of(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

struct Atoms {
  xcb_atom_t stacking, pid, name, utf8, extents, state, hidden, desktop, current_desktop, type, normal, dialog,
      utility, active;
};

Atoms atoms(xcb_connection_t* c) {
  const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_WM_PID",      "_NET_WM_NAME",
                         "UTF8_STRING",               "_NET_FRAME_EXTENTS", "_NET_WM_STATE",
                         "_NET_WM_STATE_HIDDEN",      "_NET_WM_DESKTOP",  "_NET_CURRENT_DESKTOP",
                         "_NET_WM_WINDOW_TYPE",       "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG",
                         "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_ACTIVE_WINDOW"};
  constexpr size_t N = sizeof names / sizeof *names;
  xcb_intern_atom_cookie_t cookies[N];
  for (size_t i = 0; i < N; ++i) cookies[i] = xcb_intern_atom(c, 0, uint16_t(strlen(names[i])), names[i]);
  xcb_atom_t out[N];
  for (size_t i = 0; i < N; ++i) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookies[i], nullptr);
    out[i] = r ? r->atom : XCB_NONE;
    free(r);
  }
  return {out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7], out[8], out[9], out[10], out[11], out[12],
          out[13]};
}

// One property read: its bytes or 32-bit items.
struct Property {
  xcb_get_property_reply_t* reply = nullptr;
  explicit Property(xcb_get_property_reply_t* r) : reply(r) {}
  Property(const Property&) = delete;
  ~Property() { free(reply); }
  std::string bytes() const {
    if (!reply || reply->format != 8) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                       size_t(xcb_get_property_value_length(reply)));
  }
  std::vector<uint32_t> items() const {
    if (!reply || reply->format != 32) return {};
    auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    return std::vector<uint32_t>(v, v + xcb_get_property_value_length(reply) / 4);
  }
};

constexpr uint32_t LONG_LIMIT = 4096;  // 32-bit items read at most from one property

xcb_get_property_cookie_t ask(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type = XCB_ATOM_ANY) {
  return xcb_get_property(c, 0, w, prop, type, 0, LONG_LIMIT);
}

Property answer(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  return Property(xcb_get_property_reply(c, cookie, nullptr));
}

std::vector<uint32_t> root_items(xcb_connection_t* c, xcb_atom_t prop) {
  return answer(c, ask(c, root_of(c), prop)).items();
}

// The client windows, front to back.
std::vector<uint32_t> stacking_front_to_back(xcb_connection_t* c, const Atoms& a) {
  auto list = root_items(c, a.stacking);
  std::reverse(list.begin(), list.end());
  return list;
}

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
    const std::string cls = answer(c, p.cls).bytes();  // "instance\0class\0"
    if (size_t zero = cls.find('\0'); zero != std::string::npos) {
      std::string klass = cls.substr(zero + 1);
      if (size_t end = klass.find('\0'); end != std::string::npos) klass.resize(end);
      cw.app = clean_title(klass.empty() ? cls.substr(0, zero) : klass);
    } else {
      cw.app = clean_title(cls);
    }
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
    xcb_get_window_attributes_reply_t* attrs = xcb_get_window_attributes_reply(c, p.attrs, nullptr);
    cw.viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attrs);
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, p.geometry, nullptr);
    xcb_translate_coordinates_reply_t* o = xcb_translate_coordinates_reply(c, p.origin, nullptr);
    if (g && o) {
      const int64_t left = extents.size() == 4 ? extents[0] : 0, right = extents.size() == 4 ? extents[1] : 0;
      const int64_t top = extents.size() == 4 ? extents[2] : 0, bottom = extents.size() == 4 ? extents[3] : 0;
      cw.x = round_i32(double(o->dst_x) - double(left));
      cw.y = round_i32(double(o->dst_y) - double(top));
      cw.width = round_i32(double(g->width) + double(left + right));
      cw.height = round_i32(double(g->height) + double(top + bottom));
    } else {
      cw.viewable = false;  // the window went away while it was read
    }
    free(g);
    free(o);
    out.push_back(std::move(cw));
  }
  return out;
}

std::vector<uint32_t> own_windows() {
  std::vector<uint32_t> out;
  for (QWindow* w : QGuiApplication::allWindows())
    if (w->handle()) out.push_back(static_cast<uint32_t>(w->winId()));
  return out;
}

}  // namespace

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

std::vector<targets::WindowTarget> select_targets(const std::vector<ClientWindow>& clients,
                                                  std::optional<uint32_t> current_desktop, int64_t own_pid,
                                                  const std::vector<uint32_t>& own_windows,
                                                  const std::vector<Display>& ds) {
  std::vector<targets::WindowTarget> out;
  for (const ClientWindow& w : clients) {
    if (!w.viewable || w.hidden) continue;
    if (w.desktop && *w.desktop != 0xFFFFFFFFu && current_desktop && *w.desktop != *current_desktop) continue;
    if (w.kind == ClientWindow::Kind::Other) continue;
    if (w.pid && *w.pid == own_pid) continue;
    if (std::find(own_windows.begin(), own_windows.end(), w.id) != own_windows.end()) continue;
    if (w.app.empty()) continue;
    const auto nearest = nearest_display(ds, w.x + w.width / 2.0, w.y + w.height / 2.0);
    if (!nearest) continue;
    const double scale = ds[*nearest].scale;
    if (w.width / scale < 40 || w.height / scale < 40) continue;
    out.push_back({w.app, w.title, w.x, w.y, w.width, w.height});
  }
  return out;
}

std::vector<targets::WindowTarget> window_targets() {
  xcb_connection_t* c = connection();
  if (!c) return {};
  const Atoms a = atoms(c);
  const auto ids = stacking_front_to_back(c, a);
  const auto current = root_items(c, a.current_desktop);
  return select_targets(read_clients(c, a, ids), current.empty() ? std::nullopt : std::optional(current[0]),
                        int64_t(getpid()), own_windows(), displays());
}

std::optional<std::pair<int32_t, int32_t>> cursor_position() {
  if (displays().empty()) return std::nullopt;
  if (xcb_connection_t* c = connection()) {
    xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, root_of(c)), nullptr);
    if (r) {
      std::pair<int32_t, int32_t> p{r->root_x, r->root_y};
      free(r);
      return p;
    }
  }
  // No X connection: Qt's position, turned into pixels on its screen.
  const QPoint p = QCursor::pos();
  QScreen* s = screen_at_points(p);
  const double scale = s ? s->devicePixelRatio() : 1.0;
  const QPoint o = s ? s->geometry().topLeft() : QPoint();
  return std::pair{round_i32(to_pixels(p.x(), o.x(), scale)), round_i32(to_pixels(p.y(), o.y(), scale))};
}

bool pointer_is_over(QWidget* window, float inset) {
  if (!window) return false;
  const QRect f = window->frameGeometry();
  const QPoint p = QCursor::pos();
  return inside_frame(f.x(), f.y(), f.width(), f.height(), p.x(), p.y(), inset);
}

int64_t frontmost_app() {
  xcb_connection_t* c = connection();
  if (!c) return 0;
  const Atoms a = atoms(c);
  const auto active = root_items(c, a.active);
  if (active.empty() || active[0] == XCB_NONE) return 0;
  const auto pid = answer(c, ask(c, active[0], a.pid, XCB_ATOM_CARDINAL)).items();
  return pid.empty() ? 0 : int64_t(pid[0]);
}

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

QRect points_of(const capture::Monitor& area) {
  float s = area.scale;
  if (!(s >= 0.1f)) s = 0.1f;  // also for a scale that is not a number
  QScreen* screen = screen_at_pixels(area.x, area.y);
  const QPoint o = screen ? screen->geometry().topLeft() : QPoint();
  return QRect(round_i32(to_points(area.x, o.x(), s)), round_i32(to_points(area.y, o.y(), s)),
               round_i32(area.width / double(s)), round_i32(area.height / double(s)));
}

}  // namespace

void place(QWidget* window, const capture::Monitor& area) {
  if (!window) return;
  const QRect frame = points_of(area);
  if (window->property(PREPARED).toBool()) {
    window->setProperty(PLACED, frame);
    window->resize(frame.size());
    return;
  }
  window->setGeometry(frame);
}

std::function<void()> place_later(QWidget* window, const capture::Monitor& area) {
  return [w = QPointer<QWidget>(window), area] {
    if (w) place(w, area);
  };
}

void prepare(QWidget* window) {
  if (!window) return;
  const Qt::WindowFlags panel = Qt::Tool | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint |
                                Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
  if (!window->property(PREPARED).toBool()) window->setProperty(PLACED, window->geometry());
  if ((window->windowFlags() & panel) != panel) window->setWindowFlags(window->windowFlags() | panel);
  window->setAttribute(Qt::WA_ShowWithoutActivating, true);
  window->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  window->setProperty(PREPARED, true);
  const QSize size = window->property(PLACED).toRect().size();
  window->move(-size.width() - 64, -size.height() - 64);
  window->show();
  window->raise();
}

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

void sync_with_server() {
  if (xcb_connection_t* c = connection(); c && base::on_ui_thread()) free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

bool native_window_alive(QWidget* window) {
  xcb_connection_t* c = connection();
  if (!window || !window->windowHandle()) return false;
  if (!c || !base::on_ui_thread()) return true;
  xcb_generic_error_t* error = nullptr;
  auto* reply = xcb_get_window_attributes_reply(
      c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(window->winId())), &error);
  free(reply);
  const bool gone = error && error->error_code == XCB_WINDOW;
  free(error);
  return !gone;
}

std::optional<uint32_t> input_focus() {
  xcb_connection_t* c = connection();
  if (!c || !base::on_ui_thread()) return std::nullopt;
  auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  if (!reply) return std::nullopt;
  const xcb_window_t focus = reply->focus;
  free(reply);
  return focus;
}

std::optional<capture::Monitor> corner_area(float width, float height, float margin, float offset) {
  if (!base::on_ui_thread() || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
  QScreen* s = screen_at_points(QCursor::pos());
  if (!s) return std::nullopt;
  const QRect work = s->availableGeometry();
  const QPoint o = s->geometry().topLeft();
  return corner_rect(work.x(), work.y(), work.width(), work.height(), o.x(), o.y(), s->devicePixelRatio(), width,
                     height, margin, offset);
}

// ---- the desktop's own screenshot keys ------------------------------------

namespace {

// A GTK accelerator ("<Control><Alt>w", "<Shift>Print") as modifier bits and
// a W3C code.
std::optional<std::pair<uint8_t, std::string>> read_accelerator(std::string_view accel) {
  uint8_t mods = 0;
  while (!accel.empty() && accel.front() == '<') {
    const size_t end = accel.find('>');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string word = base::ascii_lower(accel.substr(1, end - 1));
    if (word == "primary" || word == "control" || word == "ctrl" || word == "ctl") mods |= hotkey::CTRL;
    else if (word == "alt" || word == "mod1") mods |= hotkey::ALT;
    else if (word == "shift" || word == "shft") mods |= hotkey::SHIFT;
    else if (word == "super" || word == "meta" || word == "hyper" || word == "mod4") mods |= hotkey::SUPER;
    else return std::nullopt;
    accel.remove_prefix(end + 1);
  }
  if (accel.empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> NAMES[] = {
      {"Print", "PrintScreen"}, {"Sys_Req", "PrintScreen"}, {"space", "Space"},   {"Return", "Enter"},
      {"Page_Up", "PageUp"},    {"Prior", "PageUp"},        {"Page_Down", "PageDown"}, {"Next", "PageDown"},
      {"Up", "ArrowUp"},        {"Down", "ArrowDown"},      {"Left", "ArrowLeft"}, {"Right", "ArrowRight"},
      {"BackSpace", "Backspace"}, {"minus", "Minus"},       {"equal", "Equal"},    {"comma", "Comma"},
      {"period", "Period"},     {"slash", "Slash"},         {"backslash", "Backslash"}, {"semicolon", "Semicolon"},
      {"apostrophe", "Quote"},  {"grave", "Backquote"},     {"bracketleft", "BracketLeft"},
      {"bracketright", "BracketRight"},
  };
  for (const auto& [name, code] : NAMES)
    if (accel == name) return std::pair{mods, std::string(code)};
  if (accel.size() == 1 && std::isalpha(static_cast<unsigned char>(accel[0])))
    return std::pair{mods, fmt::format("Key{}", char(std::toupper(static_cast<unsigned char>(accel[0]))))};
  if (accel.size() == 1 && std::isdigit(static_cast<unsigned char>(accel[0])))
    return std::pair{mods, fmt::format("Digit{}", accel[0])};
  return std::pair{mods, std::string(accel)};
}

constexpr std::chrono::milliseconds GSETTINGS_LIMIT{1500};
const char* const SCREENSHOT_SCHEMAS[] = {"org.gnome.shell.keybindings", "org.gnome.settings-daemon.plugins.media-keys"};

std::mutex takes_mutex;
TakesCache takes_cache;

}  // namespace

std::vector<std::string> screenshot_accelerators(std::string_view output) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    // "schema key value"
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view key = line.substr(first + 1, second - first - 1);
    if (key.find("screenshot") == std::string_view::npos) continue;
    std::string_view value = line.substr(second + 1);
    for (size_t q = value.find('\''); q != std::string_view::npos; q = value.find('\'')) {
      const size_t close = value.find('\'', q + 1);
      if (close == std::string_view::npos) break;
      if (close > q + 1) out.emplace_back(value.substr(q + 1, close - q - 1));
      value.remove_prefix(close + 1);
    }
  }
  return out;
}

bool takes_hotkey(std::string_view text, const std::vector<std::string>& accelerators) {
  auto hk = hotkey::parse(text);
  if (!hk) return false;
  for (const std::string& a : accelerators) {
    auto read = read_accelerator(a);
    if (read && read->first == hk->modifiers && read->second == hk->code) return true;
  }
  return false;
}

std::optional<bool> TakesCache::lookup(std::string_view t, std::chrono::steady_clock::time_point now) const {
  if (!filled || t != text) return std::nullopt;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - at).count() >= 2) return std::nullopt;
  return answer;
}

bool system_takes_hotkey(const std::string& text) {
  if (!hotkey::parse(text)) return false;
  std::lock_guard lock(takes_mutex);
  const auto now = std::chrono::steady_clock::now();
  if (auto cached = takes_cache.lookup(text, now)) return *cached;
  std::vector<std::string> accelerators;
  for (const char* schema : SCREENSHOT_SCHEMAS) {
    auto ran = base::run("gsettings", {"list-recursively", schema}, GSETTINGS_LIMIT);
    if (!ran || ran->status != 0) continue;  // no such desktop: no keys of its own
    auto found = screenshot_accelerators(base::lossy_utf8(ran->output));
    accelerators.insert(accelerators.end(), found.begin(), found.end());
  }
  const bool answer = takes_hotkey(text, accelerators);
  takes_cache = {text, now, answer, true};
  return answer;
}

// ---- the rest of the desktop's settings -------------------------------------

namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

void open_keyboard_shortcuts() {
  struct Tool {
    const char* program;
    std::vector<std::string> args;
  };
  const Tool tools[] = {{"gnome-control-center", {"keyboard"}}, {"systemsettings", {"kcm_keys"}},
                        {"xfce4-keyboard-settings", {}},       {"cinnamon-settings", {"keyboard"}},
                        {"mate-keybinding-properties", {}},    {"lxqt-config-globalkeyshortcuts", {}}};
  for (const Tool& t : tools) {
    if (!on_path(t.program)) continue;
    (void)base::start_detached(t.program, t.args);
    return;
  }
  paths::log("no keyboard settings of the desktop are installed");
}

bool can_capture_screen() { return true; }

// Reading the root window needs no permission on X11: there is nothing to ask for.
void ask_to_capture_screen() {}

// ---- the login item -------------------------------------------------------

std::optional<std::string> agent_path() {
  auto dir = paths::support_dir();
  if (!dir) return std::nullopt;
  return (*dir / "autostart" / "quarlox.desktop").string();
}

base::Result<std::string> autostart_entry(std::string_view program) {
  if (!base::is_utf8(program) || program.empty())
    return base::fail("the program's path cannot be written into a login entry");
  // Exec quoting of the desktop entry format: inside double quotes a
  // backslash goes before " ` $ and \; % is doubled; the value itself then
  // escapes every backslash once more.
  std::string quoted = "\"";
  for (char ch : program) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) return base::fail("the program's path cannot be written into a login entry");
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
    if (ch == '%') quoted += '%';
    quoted += ch;
  }
  quoted += '"';
  std::string exec;
  for (char ch : quoted) {
    if (ch == '\\') exec += '\\';
    exec += ch;
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quarlox\n"
      "Comment=Screenshots from a global hotkey\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec);
}

namespace {

// The values of `key` in the [Desktop Entry] group of a desktop entry, in
// order, each with its own escapes undone; spaces around "=" are allowed.
// Other groups are never read.
std::vector<std::string> entry_values(std::string_view entry, std::string_view key) {
  std::vector<std::string> out;
  bool in_main_group = false;
  size_t start = 0;
  while (start < entry.size()) {
    size_t end = entry.find('\n', start);
    if (end == std::string_view::npos) end = entry.size();
    std::string_view line = base::trim(entry.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group || !line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    line = base::trim_start(line);
    if (!line.starts_with('=')) continue;
    line = base::trim_start(line.substr(1));
    std::string v;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char n = line[++i];
        v += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
      } else {
        v += line[i];
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::optional<std::string> exec_program(std::string_view entry) {
  const std::vector<std::string> values = entry_values(entry, "Exec");
  const std::optional<std::string> value = values.empty() ? std::nullopt : std::optional(values.front());
  if (!value || value->empty()) return std::nullopt;
  std::string program;
  const std::string& v = *value;
  if (v.front() == '"') {
    for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      program += v[i];
    }
  } else {
    program = v.substr(0, v.find(' '));
  }
  std::string unpercent;
  for (size_t i = 0; i < program.size(); ++i) {
    unpercent += program[i];
    if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
  }
  return unpercent;
}

namespace {

// An entry the desktop is told to skip does not start anything.
bool entry_disabled(std::string_view entry) {
  for (const std::string& v : entry_values(entry, "Hidden"))
    if (v == "true") return true;
  for (const std::string& v : entry_values(entry, "X-GNOME-Autostart-enabled"))
    if (v == "false") return true;
  return false;
}

std::optional<std::string> read_entry() {
  auto path = agent_path();
  if (!path) return std::nullopt;
  auto bytes = base::read_regular(*path, base::SETTINGS_FILE_LIMIT);
  if (!bytes || !base::is_utf8(*bytes)) return std::nullopt;
  return *bytes;
}

}  // namespace

std::optional<std::string> agent_command() {
  auto entry = read_entry();
  if (!entry || entry_disabled(*entry)) return std::nullopt;
  auto program = exec_program(*entry);
  if (!program) return std::nullopt;
  return fmt::format("\"{}\"", *program);
}

bool login_item_on() {
  auto entry = read_entry();
  auto exe = base::executable_path();
  if (!entry || !exe || entry_disabled(*entry)) return false;
  auto program = exec_program(*entry);
  return program && *program == *exe;
}

base::Status set_login_item(bool on) {
  auto path = agent_path();
  if (!path) return base::fail("there is no home folder");
  if (!on) {
    if (unlink(path->c_str()) != 0 && errno != ENOENT) return base::os_error(errno);
    return base::ok();
  }
  auto exe = base::executable_path();
  if (!exe) return exe.error();
  auto entry = autostart_entry(*exe);
  if (!entry) return entry.error();
  const std::filesystem::path file(*path);
  if (auto made = base::create_dirs(file.parent_path()); !made) return made.error();
  return base::write_atomic(file, file.string() + ".tmp", *entry, 0644, "the login item");
}

// ---- frame extents --------------------------------------------------------

std::optional<QMargins> frame_extents(QWindow* window) {
  xcb_connection_t* c = x11::connection();
  if (!c || !window) return std::nullopt;
  const auto id = xcb_window_t(window->winId());
  const xcb_atom_t request = x11::atom(c, "_NET_REQUEST_FRAME_EXTENTS"), extents = x11::atom(c, "_NET_FRAME_EXTENTS");
  if (request == XCB_ATOM_NONE || extents == XCB_ATOM_NONE) return std::nullopt;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = id;
  message.type = request;
  xcb_send_event(c, 0, root_of(c), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(c);
  for (int i = 0; i < 60; ++i) {
    // The property reads left, right, top, bottom.
    const std::vector<uint32_t> v = answer(c, ask(c, id, extents, XCB_ATOM_CARDINAL)).items();
    if (v.size() == 4) return QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

}  // namespace desktop

#ifdef QUARLOX_TEST_BUILD
// Test builds reach the helpers whose buttons come later from the local socket.
namespace desktop {
namespace {


[[maybe_unused]] const bool test_commands = [] {
  instance::register_test_command("window-targets", [](const std::string&) {
    const auto list = window_targets();
    for (const auto& t : list)
      paths::log(fmt::format("window target {} | {} | {},{} {}x{}", t.app, t.title, t.x, t.y, t.width, t.height));
    paths::log(fmt::format("window targets: {}", list.size()));
  });
  instance::register_test_command("frontmost-app", [](const std::string&) {
    paths::log(fmt::format("frontmost app {}", frontmost_app()));
  });
  instance::register_test_command("activate-app", [](const std::string& pid) {
    paths::log(fmt::format("activated {}: {}", pid, activate_app(std::atoll(pid.c_str()))));
  });
  instance::register_test_command("cursor-position", [](const std::string&) {
    auto p = cursor_position();
    paths::log(p ? fmt::format("cursor at {},{}", p->first, p->second) : std::string("cursor nowhere"));
  });
  instance::register_test_command("login-item", [](const std::string& on) {
    auto set = set_login_item(on == "on");
    paths::log(set ? fmt::format("login item {}", on) : fmt::format("login item {} failed: {:#}", on, set.error()));
  });
  instance::register_test_command("system-takes", [](const std::string& text) {
    paths::log(fmt::format("system takes {}: {}", text, system_takes_hotkey(text)));
  });
  instance::register_test_command("keyboard-shortcuts", [](const std::string&) { open_keyboard_shortcuts(); });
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
    static QPointer<QWidget> card;
    if (!card) {
      card = new QWidget();
      card->setObjectName(QStringLiteral("corner-probe"));
      card->setWindowTitle(QStringLiteral("Quarlox corner probe"));
      card->setAutoFillBackground(true);
    }
    if (step == "prepare") {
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
  return true;
}();

}  // namespace
}  // namespace desktop
#endif
