#include "capture/overlay.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <array>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>
#include <xcb/render.h>
#include <xcb/xcb.h>

#include "services/desktop.h"
#include "services/log.h"
#include "services/x11.h"
#include "services/settings.h"
#include "base/duration.h"
#include "base/thread.h"
#include "base/ui.h"
#include "capture/output.h"
#include "capture/clipboard.h"

namespace overlay {

namespace {

const QColor SHADE(0x05, 0x03, 0x09, 0x66);
const QColor BORDER(0xC2, 0xA2, 0xE9);
const QColor PILL(0x28, 0x23, 0x2F);
const QColor PILL_BORDER(0xC2, 0xA3, 0xD0, 0x33);
const QColor PILL_TEXT(0xEE, 0xEA, 0xF2);

void shade(QPainter& p, qreal x, qreal y, qreal w, qreal h) {
  if (w > 0 && h > 0) p.fillRect(QRectF(x, y, w, h), SHADE);
}

// The 1-point frame on whole device pixels, equally wide on every side at any
// scale: a point-wide pen at a fractional scale would cover 2 pixels on some
// sides and 1 on others.
std::vector<QRect> border_pixels(const selection::ViewRect& r, qreal dpr) {
  const int w = std::max(1, static_cast<int>(std::lround(dpr)));
  const int left = static_cast<int>(std::lround(r.left * dpr)), top = static_cast<int>(std::lround(r.top * dpr));
  const int right = static_cast<int>(std::lround(r.right * dpr)),
            bottom = static_cast<int>(std::lround(r.bottom * dpr));
  if (right - left <= 0 || bottom - top <= 0) return {};
  const int width = right - left, height = bottom - top;
  std::vector<QRect> out{QRect(left, top, width, std::min(w, height)),
                         QRect(left, std::max(top, bottom - w), width, std::min(w, height))};
  if (height > 2 * w) {
    out.emplace_back(left, top + w, std::min(w, width), height - 2 * w);
    out.emplace_back(std::max(left, right - w), top + w, std::min(w, width), height - 2 * w);
  }
  return out;
}

void border(QPainter& p, const selection::ViewRect& r) {
  const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  p.save();
  p.setWorldTransform(QTransform::fromScale(1 / dpr, 1 / dpr), true);  // device pixels from here
  for (const QRect& b : border_pixels(r, dpr)) p.fillRect(b, BORDER);
  p.restore();
}

QFont label_font(QFont font) {
  font.setPixelSize(12);
  return font;
}

// Where the size label sits: 4 points above the rectangle, or inside its top
// edge when there is no room.
QRectF pill_rect(const QFont& font, const selection::ViewRect& r, const QString& text) {
  const qreal width = QFontMetricsF(font).horizontalAdvance(text) + 18;
  return QRectF(std::max<qreal>(r.left, 6), r.top < 30 ? r.top + 6 : r.top - 30, width, 26);
}

// The dimmed parts around a highlighted rectangle, in view points.
std::array<QRectF, 4> shade_around(const selection::ViewRect& r, qreal vw, qreal vh) {
  return {QRectF(0, 0, vw, r.top), QRectF(0, r.bottom, vw, vh - r.bottom), QRectF(0, r.top, r.left, r.bottom - r.top),
          QRectF(r.right, r.top, vw - r.right, r.bottom - r.top)};
}

void highlight(QPainter& p, const selection::ViewRect& r, const std::string& label, qreal vw, qreal vh) {
  for (const QRectF& s : shade_around(r, vw, vh)) shade(p, s.x(), s.y(), s.width(), s.height());
  border(p, r);
  if (label.empty()) return;
  const QFont font = label_font(p.font());
  p.setFont(font);
  const QString text = QString::fromStdString(label);
  const QRectF pill = pill_rect(font, r, text);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(QPen(PILL_BORDER, 1));
  p.setBrush(PILL);
  p.drawRoundedRect(pill.adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
  p.setPen(PILL_TEXT);
  p.drawText(pill.adjusted(9, 0, -9, 0), Qt::AlignVCenter | Qt::AlignLeft, text);
  p.setRenderHint(QPainter::Antialiasing, false);
}

Hooks& card_hooks() {
  static auto* h = new Hooks;
  return *h;
}

// The crops running on workers: quitting waits for them to hand their
// pictures to delivery, which it waits for in turn.
base::Running& crops() {
  static auto* c = new base::Running;  // never freed: a crop may outlive main
  return *c;
}

// Unmaps every overlay of the session now and has the X server done with it,
// so the screen is back before anything else runs.
void take_overlays_off_screen() {
  const auto windows = session().windows;
  for (const auto& [w, m] : windows)
    if (w) w->clear();
  desktop::sync_with_server();
}

}  // namespace

WarmSteps& warm_steps() {
  static WarmSteps s;
  return s;
}

void present_held_toast() {
  if (card_hooks().present_held_toast) card_hooks().present_held_toast();
}

bool hide_cards_for_capture() { return card_hooks().hide_for_capture && card_hooks().hide_for_capture(); }

void wait_for_crops(std::chrono::milliseconds limit) { crops().wait(limit); }

// The label's font loaded and its glyphs drawn once, off screen.
void draw_label_once() {
  QImage label(320, 32, QImage::Format_RGB32);
  QPainter p(&label);
  highlight(p, {0, 0, 200, 20}, fmt::format("Desktop  {}", size_label(1920, 1080)), 320, 32);
}

// ---- Pure selection rules ---------------------------------------------------

Hovered target_at(const std::vector<targets::WindowTarget>& list, const selection::Frame& f, int32_t x, int32_t y) {
  const auto& m = f.monitor;
  const int64_t mr = int64_t{m.x} + f.image_width, mb = int64_t{m.y} + f.image_height;
  for (const auto& t : list) {
    if (!(t.x <= x && x < int64_t{t.x} + t.width && t.y <= y && y < int64_t{t.y} + t.height)) continue;
    const int64_t left = std::max(t.x, m.x), top = std::max(t.y, m.y);
    const int64_t right = std::min(int64_t{t.x} + t.width, mr), bottom = std::min(int64_t{t.y} + t.height, mb);
    if (right > left && bottom > top)
      return {t.app,
              t.title,
              static_cast<int32_t>(left),
              static_cast<int32_t>(top),
              static_cast<int32_t>(right - left),
              static_cast<int32_t>(bottom - top)};
    break;  // a window further back is never chosen
  }
  return {"Desktop", "", m.x, m.y, static_cast<int32_t>(f.image_width), static_cast<int32_t>(f.image_height)};
}

std::optional<Chosen> click_at(const std::vector<targets::WindowTarget>& list, const selection::Frame& f,
                               selection::Point p) {
  int32_t gx = 0, gy = 0;
  f.to_global(p, gx, gy);
  const Hovered h = target_at(list, f, gx, gy);
  const auto& m = f.monitor;
  const int64_t left = std::max(h.x, m.x), top = std::max(h.y, m.y);
  const int64_t right = std::min(int64_t{h.x} + h.width, int64_t{m.x} + f.image_width);
  const int64_t bottom = std::min(int64_t{h.y} + h.height, int64_t{m.y} + f.image_height);
  if (right <= left || bottom <= top) return std::nullopt;
  return Chosen{h.app,
                h.title,
                {static_cast<uint32_t>(left - m.x), static_cast<uint32_t>(top - m.y),
                 static_cast<uint32_t>(right - left), static_cast<uint32_t>(bottom - top)}};
}

std::optional<Chosen> drag_to(const std::vector<targets::WindowTarget>& list, const selection::Frame& f,
                              const selection::Drag& drag) {
  const selection::ViewRect r = drag.view_rect(f.view_width, f.view_height);
  const selection::PixelRect px = f.to_pixels(r);
  if (px.width < 3 || px.height < 3) return std::nullopt;
  int32_t gx = 0, gy = 0;
  f.to_global({(r.left + r.right) * 0.5f, (r.top + r.bottom) * 0.5f}, gx, gy);
  const Hovered h = target_at(list, f, gx, gy);
  return Chosen{h.app, h.title, px};
}

std::string size_label(uint32_t width, uint32_t height) { return fmt::format("{} \u00d7 {}", width, height); }

// ---- The view ----------------------------------------------------------------

Overlay::Overlay(targets::Monitor monitor) : monitor_(monitor) {
  setObjectName(QStringLiteral("overlay"));
  setWindowTitle(QStringLiteral("Quarlox overlay"));
  // Unmanaged by the window manager: above every other window, no frame, no
  // placement of its own. It takes the input focus itself (desktop::show).
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::BypassWindowManagerHint);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setCursor(Qt::CrossCursor);
}

std::function<void(output::Capture)>& Overlay::sink() {
  // Read by detached crop workers, which may outlive main: made once, never freed.
  static auto* s = new std::function<void(output::Capture)>;
  return *s;
}

selection::Frame Overlay::frame() const {
  return {static_cast<float>(width()), static_cast<float>(height()), image_width_, image_height_, monitor_};
}

void Overlay::present(capture::MonitorFrame frame, Targets list, Clock::time_point started) {
  end_rehearsal();  // a press during a warm-up takes the window over
  load(std::move(frame), std::move(list), started);
  waiting_for_paint_ = true;
  refocused_ = 0;
  desktop::show(this);
  watch_window_points();
  update();
}

void Overlay::load(capture::MonitorFrame frame, Targets list, Clock::time_point started) {
  monitor_ = frame.monitor;
  desktop::place(this, monitor_);
  image_width_ = static_cast<uint32_t>(frame.image.width());
  image_height_ = static_cast<uint32_t>(frame.image.height());
  image_ = std::move(frame.image);
  image_.setDevicePixelRatio(static_cast<qreal>(image_width_) / std::max(1, width()));
  pixmap_ = frame.pixmap;
  pixmap_depth_ = frame.depth;
  native_ = can_draw_natively();
  setAttribute(Qt::WA_PaintOnScreen, native_);
  targets_ = std::move(list);
  drag_ = std::monostate{};
  started_ = started;
  hovered_.reset();
  if (auto pos = desktop::cursor_position()) {
    const auto [x, y] = *pos;
    if (monitor_.x <= x && x < int64_t{monitor_.x} + image_width_ && monitor_.y <= y &&
        y < int64_t{monitor_.y} + image_height_)
      hovered_ = target_at(x, y);
  }
}

// After the first frame with the picture: the overlay is on screen.
void Overlay::became_visible() {
  if (image_.isNull()) return;  // the session ended first
  desktop::show(this);
  watch_focus();
  auto& s = session();
  s.started.reset();
  if (started_) paths::log(fmt::format("visible after {}", base::format_duration(Clock::now() - *started_)));
}

// While a session runs the overlay keeps the keys: when another program's
// window takes the focus (a dialog mapped meanwhile), the overlay takes it
// back and goes on top again, so that Escape still ends the session. The
// hotkey's own grab fires as before, so a second press still ends it. The X
// focus itself is watched (Qt's idea of the active window lags behind for
// windows the window manager does not manage); focus on another overlay of
// the session is left alone, and a program that keeps taking it is given up
// on.
void Overlay::watch_focus() {
  if (image_.isNull() || !isVisible()) return;
  const auto focus = desktop::input_focus();
  const auto& windows = session().windows;
  const bool on_overlay = !focus || std::any_of(windows.begin(), windows.end(), [&](const auto& pair) {
    return pair.first && pair.first->internalWinId() == *focus;
  });
  if (!on_overlay && refocused_ < 50) {
    ++refocused_;
    desktop::show(this);
  }
  QTimer::singleShot(50, this, [this] { watch_focus(); });
}

void Overlay::end_rehearsal() {
  if (rehearsal_ == Rehearsal::None) return;
  rehearsal_ = Rehearsal::None;
  setAttribute(Qt::WA_ShowWithoutActivating, false);
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void Overlay::clear() {
  hide();
  end_rehearsal();
  drag_ = std::monostate{};
  hovered_.reset();
  targets_ = std::make_shared<const std::vector<targets::WindowTarget>>();
  image_ = QImage();  // gives the frame buffer back
  pixmap_ = 0;
  waiting_for_paint_ = false;
  update();
}

Hovered Overlay::target_at(int32_t x, int32_t y) const {
  static const std::vector<targets::WindowTarget> none;
  return overlay::target_at(targets_ ? *targets_ : none, frame(), x, y);
}

void Overlay::update_hover(selection::Point p) {
  int32_t gx = 0, gy = 0;
  frame().to_global(p, gx, gy);
  Hovered h = target_at(gx, gy);
  if (!hovered_ || *hovered_ != h) {
    hovered_ = std::move(h);
    update();
  }
}

// What a paint shows over the frame: the rectangle left undimmed and its
// label, or none when the whole frame is dimmed.
struct Highlight {
  selection::ViewRect rect;
  std::string label;
};

namespace {

xcb_render_color_t render_color(const QColor& c) {
  const QColor pm = QColor::fromRgba(qPremultiply(c.rgba()));  // as the raster engine blends it
  auto wide = [](int v) { return static_cast<uint16_t>(v * 257); };
  return {wide(pm.red()), wide(pm.green()), wide(pm.blue()), wide(c.alpha())};
}

// The device pixels the raster engine fills for a rectangle of points.
xcb_rectangle_t fill_pixels(const QRectF& r, qreal dpr) {
  const int left = qRound(r.left() * dpr), top = qRound(r.top() * dpr);
  const int right = qRound(r.right() * dpr), bottom = qRound(r.bottom() * dpr);
  return {static_cast<int16_t>(left), static_cast<int16_t>(top), static_cast<uint16_t>(std::max(0, right - left)),
          static_cast<uint16_t>(std::max(0, bottom - top))};
}

xcb_rectangle_t to_xcb(const QRect& r) {
  return {static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()), static_cast<uint16_t>(std::max(0, r.width())),
          static_cast<uint16_t>(std::max(0, r.height()))};
}

// The picture format of a 24-bit window holding B,G,R,X bytes, 0 without one.
xcb_render_pictformat_t window_format(xcb_connection_t* c) {
  static xcb_render_pictformat_t format = [c] {
    xcb_render_pictformat_t found = 0;
    auto r = x11::reply(xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
    if (!r) return found;
    for (auto it = xcb_render_query_pict_formats_formats_iterator(r.get()); it.rem; xcb_render_pictforminfo_next(&it)) {
      const auto& d = it.data->direct;
      if (it.data->depth == 24 && it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && d.red_shift == 16 &&
          d.red_mask == 0xff && d.green_shift == 8 && d.green_mask == 0xff && d.blue_shift == 0 && d.blue_mask == 0xff)
        found = it.data->id;
    }
    return found;
  }();
  return format;
}

}  // namespace

QPaintEngine* Overlay::paintEngine() const { return native_ ? nullptr : QWidget::paintEngine(); }

// The server can show the frame itself when it holds it as a pixmap of the
// window's depth and the frame fills the window pixel for pixel.
bool Overlay::can_draw_natively() const {
  xcb_connection_t* c = x11::connection();
  if (!c || !pixmap_ || pixmap_depth_ != 24 || !window_format(c)) return false;
  const qreal dpr = devicePixelRatioF();
  if (qRound(width() * dpr) != static_cast<int>(image_width_) ||
      qRound(height() * dpr) != static_cast<int>(image_height_))
    return false;
  auto geometry =
      x11::reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, static_cast<xcb_window_t>(winId())), nullptr));
  return geometry && geometry->depth == 24;
}

std::optional<Highlight> Overlay::highlighted() const {
  const float vw = static_cast<float>(width()), vh = static_cast<float>(height());
  if (auto* d = std::get_if<selection::Drag>(&drag_)) {
    const auto r = d->view_rect(vw, vh);
    const auto px = frame().to_pixels(r);
    return Highlight{r, px.width >= 3 && px.height >= 3 ? size_label(px.width, px.height) : std::string()};
  }
  if (hovered_)
    return Highlight{
        frame().to_view(hovered_->x, hovered_->y, hovered_->width, hovered_->height),
        fmt::format("{}  {}", hovered_->app,
                    size_label(static_cast<uint32_t>(hovered_->width), static_cast<uint32_t>(hovered_->height)))};
  return std::nullopt;
}

void Overlay::paintEvent(QPaintEvent* e) {
  std::optional<WarmStep> step;
  if (rehearsal_ != Rehearsal::None) step.emplace("the rehearsal's paint");
  const std::optional<Highlight> lit = rehearsal_ == Rehearsal::None ? highlighted() : std::nullopt;
  const qreal vw = width(), vh = height();
  if (native_) {
    if (image_.isNull()) return;  // hidden: nothing to show
    paint_natively(e->region(), lit);
    if (rehearsal_ != Rehearsal::None) {
      rehearsal_ = Rehearsal::Painted;
      return;
    }
  } else {
    QPainter p(this);
    if (image_.isNull()) {
      p.fillRect(rect(), Qt::black);
      return;
    }
    p.drawImage(QPointF(0, 0), image_);
    if (rehearsal_ != Rehearsal::None) {
      rehearsal_ = Rehearsal::Painted;  // the picture only: the screen looks as it is
      return;
    }
    if (lit) highlight(p, lit->rect, lit->label, vw, vh);
    else shade(p, 0, 0, vw, vh);
  }
  if (waiting_for_paint_) {
    waiting_for_paint_ = false;
    QTimer::singleShot(0, this, [this] { became_visible(); });
  }
}

// The same picture as the raster engine's, drawn by the X server into the
// window: the frame copied from its pixmap, the dimming and the frame line
// composited over it, and only the label drawn here, in a small image.
void Overlay::paint_natively(const QRegion& damage, const std::optional<Highlight>& lit) {
  xcb_connection_t* c = x11::connection();
  const auto window = static_cast<xcb_window_t>(winId());
  const qreal dpr = devicePixelRatioF();
  std::vector<xcb_rectangle_t> clip;
  for (const QRect& r : damage)
    clip.push_back(to_xcb(QRectF(r.x() * dpr, r.y() * dpr, r.width() * dpr, r.height() * dpr).toAlignedRect()));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);
  xcb_set_clip_rectangles(c, XCB_CLIP_ORDERING_UNSORTED, gc, 0, 0, static_cast<uint32_t>(clip.size()), clip.data());
  xcb_copy_area(c, pixmap_, window, gc, 0, 0, 0, 0, static_cast<uint16_t>(image_width_),
                static_cast<uint16_t>(image_height_));
  if (rehearsal_ == Rehearsal::None) {
    const xcb_render_picture_t picture = xcb_generate_id(c);
    xcb_render_create_picture(c, picture, window, window_format(c), 0, nullptr);
    xcb_render_set_picture_clip_rectangles(c, picture, 0, 0, static_cast<uint32_t>(clip.size()), clip.data());
    const qreal vw = width(), vh = height();
    std::vector<xcb_rectangle_t> dim;
    if (lit) {
      for (const QRectF& r : shade_around(lit->rect, vw, vh))
        if (r.width() > 0 && r.height() > 0) dim.push_back(fill_pixels(r, dpr));
    } else {
      dim.push_back(fill_pixels(QRectF(0, 0, vw, vh), dpr));
    }
    xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_OVER, picture, render_color(SHADE),
                               static_cast<uint32_t>(dim.size()), dim.data());
    if (lit) {
      std::vector<xcb_rectangle_t> line;
      for (const QRect& b : border_pixels(lit->rect, dpr)) line.push_back(to_xcb(b));
      if (!line.empty())
        xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, picture, render_color(BORDER),
                                   static_cast<uint32_t>(line.size()), line.data());
    }
    xcb_render_free_picture(c, picture);
    if (lit && !lit->label.empty()) {
      // The label's box drawn here exactly as the raster engine draws it over
      // the whole frame, then put over the server's drawing.
      const QString text = QString::fromStdString(lit->label);
      const QRectF pill = pill_rect(label_font(font()), lit->rect, text);
      const QRect box = QRectF(pill.x() * dpr, pill.y() * dpr, pill.width() * dpr, pill.height() * dpr)
                            .toAlignedRect()
                            .adjusted(-2, -2, 2, 2)
                            .intersected(QRect(0, 0, static_cast<int>(image_width_), static_cast<int>(image_height_)));
      if (!box.isEmpty()) {
        QImage part = image_.copy(box);
        part.setDevicePixelRatio(dpr);
        {
          QPainter p(&part);
          p.setFont(font());
          p.translate(-box.x() / dpr, -box.y() / dpr);
          highlight(p, lit->rect, lit->label, vw, vh);
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, static_cast<uint16_t>(part.width()),
                      static_cast<uint16_t>(part.height()), static_cast<int16_t>(box.x()),
                      static_cast<int16_t>(box.y()), 0, 24, static_cast<uint32_t>(part.sizeInBytes()),
                      part.constBits());
      }
    }
  }
  xcb_free_gc(c, gc);
  xcb_flush(c);
}

// The event's point in the view, to a fraction of a point. Qt hands widgets
// whole points, which at a scale of 2 would lose every odd pixel; the window
// gets the point as the X server gave it, and the view fills the window, so
// that point is the view's (the window's events are watched for it).
selection::Point Overlay::view_point(const QMouseEvent* e) const {
  const QPointF p =
      window_point_ && window_point_->toPoint() == e->position().toPoint() ? *window_point_ : e->position();
  return {static_cast<float>(p.x()), static_cast<float>(p.y())};
}

void Overlay::watch_window_points() {
  QWindow* window = windowHandle();
  if (!window || window == watched_) return;
  window->installEventFilter(this);
  watched_ = window;
}

bool Overlay::eventFilter(QObject* watched, QEvent* e) {
  if (watched == watched_ && (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseMove ||
                              e->type() == QEvent::MouseButtonRelease))
    window_point_ = static_cast<QMouseEvent*>(e)->position();
  return QWidget::eventFilter(watched, e);
}

void Overlay::mousePressEvent(QMouseEvent* e) {
  const selection::Point at = view_point(e);
  if (e->button() == Qt::LeftButton) {
    drag_ = Pressed{at};
    update_hover(at);
    update();
  } else if (e->button() == Qt::RightButton) {
    if (!std::holds_alternative<std::monostate>(drag_)) {
      drag_ = std::monostate{};
      update_hover(at);
      update();
    } else {
      end_session();
    }
  }
}

void Overlay::mouseMoveEvent(QMouseEvent* e) {
  const selection::Point at = view_point(e);
  if (std::holds_alternative<std::monostate>(drag_)) {
    update_hover(at);
  } else if (auto* p = std::get_if<Pressed>(&drag_)) {
    if (std::hypot(at.x - p->at.x, at.y - p->at.y) >= 4.0f) {
      drag_ = selection::Drag{p->at, at};
      update();
    }
  } else if (auto* d = std::get_if<selection::Drag>(&drag_)) {
    const selection::Drag before = *d;
    d->current = at;
    update(drag_damage(before, *d));
  }
}

// What a move of the drag changes on screen: the band between the old and the
// new rectangle (their frames included) and both size labels. Inside both
// rectangles the picture stays undimmed, outside both it stays dimmed.
QRegion Overlay::drag_damage(const selection::Drag& before, const selection::Drag& after) const {
  const float vw = static_cast<float>(width()), vh = static_cast<float>(height());
  QRegion outer, inner;
  QRegion labels;
  bool first = true;
  for (const selection::Drag* d : {&before, &after}) {
    const selection::ViewRect r = d->view_rect(vw, vh);
    const QRect box = QRectF(QPointF(r.left, r.top), QPointF(r.right, r.bottom)).toAlignedRect();
    outer += box.adjusted(-2, -2, 2, 2);
    const QRegion in(box.adjusted(2, 2, -2, -2));
    inner = first ? in : inner.intersected(in);
    first = false;
    const auto px = frame().to_pixels(r);
    const QString label = QString::fromStdString(size_label(px.width, px.height));
    labels += pill_rect(label_font(font()), r, label).toAlignedRect().adjusted(-2, -2, 2, 2);
  }
  return outer.subtracted(inner).united(labels);
}

void Overlay::leaveEvent(QEvent*) {
  if (std::holds_alternative<std::monostate>(drag_) && hovered_) {
    hovered_.reset();
    update();
  }
}

void Overlay::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  auto drag = std::exchange(drag_, std::monostate{});
  static const std::vector<targets::WindowTarget> none;
  const auto& list = targets_ ? *targets_ : none;
  const selection::Point at = view_point(e);
  std::optional<Chosen> chosen;
  if (std::holds_alternative<Pressed>(drag)) {
    chosen = click_at(list, frame(), at);
  } else if (auto* d = std::get_if<selection::Drag>(&drag)) {
    chosen = drag_to(list, frame(), *d);
    if (!chosen) {
      update();  // too small: dropped, the session goes on
      return;
    }
  }
  if (chosen) selection_made(*chosen);
}

void Overlay::keyPressEvent(QKeyEvent* e) {
  const auto held = e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  if (e->key() == Qt::Key_Escape && !held) end_session();
}

void Overlay::closeEvent(QCloseEvent* e) {
  // The overlay lives as long as the app; a close request ends the session.
  if (QCoreApplication::closingDown() || base::quitting()) return;
  e->ignore();
  end_session();
}

void Overlay::selection_made(const Chosen& chosen) {
  if (image_.isNull()) return;
  // The frame goes along with the crop, which runs on a worker: the overlays
  // leave the screen at the release, not after a cut of a whole 4K frame.
  QImage frame = image_;
  const uint32_t step = image_width_;
  settings::Settings settings = settings::global().get();
  take_overlays_off_screen();
  // The clipboard is the capture's from the release on: a paste that comes
  // before the picture is cut and encoded waits for it.
  auto claim = sink() ? nullptr : output::claim_clipboard();
  end_session();
  crops().started();
  auto body = [frame = std::move(frame), step, chosen, settings = std::move(settings), claim]() mutable {
    const std::span<const uint8_t> bytes(frame.constBits(), static_cast<size_t>(frame.sizeInBytes()));
    auto picture = selection::crop_bgra(bytes, step, chosen.rect);
    frame = QImage();  // the frame buffer goes back for the next session
    if (!picture) {
      paths::log(fmt::format("dropped a selection: {:#}", picture.error()));
      output::drop_claim(claim);
    } else {
      output::Capture capture{std::move(*picture), chosen.app, chosen.title, false, true, std::move(claim)};
      if (sink()) sink()(std::move(capture));
      else output::deliver(std::move(capture), std::move(settings));
    }
    crops().ended();
  };
  if (auto started = base::spawn_detached("crop", std::move(body)); !started) {
    crops().ended();
    output::drop_claim(claim);
    paths::log(fmt::format("could not start delivery: {}", started.error()));
  }
}

// ---- The session ---------------------------------------------------------------

OverlaySession& session() {
  static OverlaySession s;
  return s;
}

namespace {

base::Result<Overlay*> open_overlay(const targets::Monitor& m, QScreen* screen) {
  auto* w = new Overlay(m);
  w->setScreen(screen);
  desktop::place(w, m);
  w->winId();  // the native window exists from now on, unmapped
  if (!w->windowHandle()) {
    delete w;
    return base::fail("the window system made no window");
  }
  return w;
}

// Whether the overlay's X window is still there: another program can destroy
// it behind Qt's back, and a window with a dead id never shows again.
bool alive(Overlay* w) { return desktop::native_window_alive(w); }

}  // namespace

void ensure_overlays(const std::vector<targets::Monitor>& monitors) {
  auto& s = session();
  auto taken = std::exchange(s.windows, {});
  bool reuse = taken.size() == monitors.size();
  for (size_t i = 0; reuse && i < taken.size(); ++i) {
    reuse = taken[i].second == monitors[i] && !taken[i].first.isNull();
    if (reuse && !alive(taken[i].first)) {
      paths::log("an overlay window was destroyed from outside, so the overlays are made again");
      reuse = false;
    }
  }
  if (reuse) {
    s.windows = std::move(taken);
    return;
  }
  for (auto& [w, m] : taken)
    if (w) w->deleteLater();
  taken.clear();
  const auto screens = QGuiApplication::screens();
  for (const targets::Monitor& m : monitors) {
    QScreen* match = nullptr;
    for (QScreen* sc : screens) {
      const QPointF o = sc->geometry().topLeft();
      const bool as_points = std::abs(o.x() - m.x) < 1 && std::abs(o.y() - m.y) < 1;
      const bool as_pixels = std::abs(m.scale * o.x() - m.x) < 1 && std::abs(m.scale * o.y() - m.y) < 1;
      if (as_points || as_pixels) {
        match = sc;
        break;
      }
    }
    if (!match) {
      paths::log(fmt::format("no display at {},{}", m.x, m.y));
      continue;
    }
    auto w = open_overlay(m, match);
    if (!w) {
      paths::log(fmt::format("could not open overlay: {:#}", w.error()));
      continue;
    }
    s.windows.emplace_back(*w, m);
  }
}

void Overlay::rehearse(capture::MonitorFrame frame) {
  load(std::move(frame), std::make_shared<const std::vector<targets::WindowTarget>>(), Clock::now());
  hovered_.reset();
  started_.reset();
  rehearsal_ = Rehearsal::Waiting;
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  show();
  raise();
  update();
}

void end_session_now() {
  auto& s = session();
  s.active = false;
  s.started.reset();
  take_overlays_off_screen();
  if (s.active_app >= 1 && s.active_app != getpid()) (void)desktop::activate_app(s.active_app);
  present_held_toast();
}

void set_hooks(Hooks hooks) { card_hooks() = std::move(hooks); }

void end_session() { base::post_ui(end_session_now); }

}  // namespace overlay
