#include "cards/corner.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>

#include "services/theme.h"
#include "base/ui.h"
#include "cards/later.h"
#include <fmt/format.h>

#include "services/desktop.h"
#include "services/log.h"
#include "services/palette.h"
#include "services/settings.h"

namespace corner {

using theme::Opaque;
using theme::Translucent;

namespace {

// The card's rounded rectangle (radius 12) as a region of whole pixels.
QRegion rounded(const QRect& r) {
  constexpr int radius = 12;
  if (r.width() < 2 * radius || r.height() < 2 * radius) return QRegion(r);
  QRegion region(r.adjusted(0, radius, 0, -radius));
  for (int i = 0; i < radius; ++i) {
    const double dy = radius - i - 0.5;
    const int inset = int(std::lround(radius - std::sqrt(double(radius * radius) - dy * dy)));
    region += QRect(r.x() + inset, r.y() + i, r.width() - 2 * inset, 1);
    region += QRect(r.x() + inset, r.bottom() - i, r.width() - 2 * inset, 1);
  }
  return region;
}

bool& compositor_seen() {
  static bool seen = false;
  return seen;
}

}  // namespace

CardWindow::CardWindow(const QString& title, int width, int card_height) : card_height_(card_height) {
  // Set once: changing the flags later makes a new X window.
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | Qt::BypassWindowManagerHint |
                 Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  setFocusPolicy(Qt::NoFocus);
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  resize(width, card_height + 16);
  // A new glass style or theme shows on a card that is up.
  settings_watch_ = settings::global().watch([this](const settings::Settings&) { render(); });
}

void CardWindow::leave() {
  leaving_ = true;
  render();
}

void CardWindow::set_backdrop(std::optional<frost::Backdrop> b) {
  const bool had = backdrop_.has_value();
  backdrop_.reset();
  backdrop_ = std::move(b);
  if (had || backdrop_) render();
  frost::expire(
      this, [this] { return &backdrop_; }, [this] { render(); });
}

void CardWindow::arrived() {
  leaving_ = false;
  ++shown_;
}

void CardWindow::clear_card() {
  hide();
  leaving_ = false;
  ++cleared_;
  backdrop_.reset();
}

void CardWindow::unmount() {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, theme::rgb(theme::value(Opaque::FloatingPanel)));
  setPalette(pal);
  if (frame_) {
    frame_->hide();
    frame_->deleteLater();  // a click handler of the old card may still be running
  }
}

void CardWindow::mount_empty(const QString& id) {
  unmount();
  auto* empty = new QWidget(this);
  empty->setObjectName(id);
  frame_ = empty;
  layout()->addWidget(empty);
}

void CardWindow::mount(QWidget* face) {
  unmount();
  auto* frame = kit::corner_card(leaving_, shown_, face, card_height_, this, compositing());
  frame_ = frame;
  layout()->addWidget(frame);
  frame->show();
  if (content_ != face) {
    if (content_) content_->removeEventFilter(this);
    content_ = face;
    content_->installEventFilter(this);
  }
  reshape();
}

void CardWindow::reshape() {
  if (!content_) return;
  QRect card(content_->mapTo(this, QPoint(0, 0)), QSize(content_->width(), card_height_));
  card = card.intersected(rect());
  if (card.isEmpty() || card == shaped_) return;
  shaped_ = card;
  setMask(rounded(card));
  desktop::flush();
}

bool CardWindow::eventFilter(QObject* watched, QEvent* e) {
  if (watched == content_ && (e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::Show))
    reshape();
  return QWidget::eventFilter(watched, e);
}

bool CardWindow::event(QEvent* e) {
  // A new palette (the theme followed the desktop) recolours the card at once.
  if (e->type() == QEvent::ApplicationPaletteChange) {
    QPointer<CardWindow> self = this;
    base::post(this, [self] {
      if (self) self->render();
    });
  }
  return QWidget::event(e);
}

void CardWindow::closeEvent(QCloseEvent* e) {
  // A close from outside (the window manager, another client) is refused; the
  // close that a quit sends is not, or Qt would give the quit up.
  if (e->spontaneous()) e->ignore();
  else e->accept();
}

Face::Face(const QString& id, std::function<const std::optional<frost::Backdrop>*()> backdrop,
           std::function<void()> on_click, QWidget* parent)
    : kit::Control(id, std::move(on_click), parent), backdrop_(std::move(backdrop)) {}

const frost::Backdrop* Face::glass() const {
  const std::optional<frost::Backdrop>* b = backdrop_ ? backdrop_() : nullptr;
  return b && *b && (*b)->still_fits() ? &**b : nullptr;
}

void Face::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  if (pressed()) p.setOpacity(kit::press_fade().opacity.value_or(1));
  const QRectF box = QRectF(rect());
  const auto& palette = theme::active();
  QPainterPath shape;
  shape.addRoundedRect(box, 12, 12);
  p.fillPath(shape, theme::rgb(theme::value(palette, Opaque::FloatingPanel)));
  const frost::Backdrop* b = glass();
  if (b) b->layer(p, box, this);
  p.setPen(QPen(theme::rgba(b ? b->border() : theme::value(palette, Translucent::PanelBorder)), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 11.5, 11.5);
}

Label::Label(const QString& id, const QString& text, const kit::TextStyle& style, std::function<QColor()> colour,
             QWidget* parent)
    : QWidget(parent),
      text_(text),
      font_(kit::font(style)),
      line_height_(style.line_height),
      colour_(std::move(colour)) {
  setObjectName(id);
  setProperty("text", text);
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setFixedHeight(int(std::ceil(line_height_)));
}

QString Label::shown() const { return QFontMetricsF(font_).elidedText(text_, Qt::ElideRight, width()); }

QSize Label::sizeHint() const {
  return {int(std::ceil(QFontMetricsF(font_).horizontalAdvance(text_))), int(std::ceil(line_height_))};
}
QSize Label::minimumSizeHint() const { return {0, int(std::ceil(line_height_))}; }

void Label::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font_);
  p.setPen(colour_ ? colour_() : QColor(Qt::black));
  p.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter, shown());
}

void log_no_window(const char* name) {
  paths::log(fmt::format("could not open the {} window: the window system made no window", name));
}

bool destroyed_from_outside(QWidget* window, const char* name) {
  if (desktop::native_window_alive(window)) return false;
  paths::log(fmt::format("the {} window was destroyed from outside, so a new one is made", name));
  return true;
}

void bring_up(CardWindow* window, const frost::Layout& layout, float width, float height, float offset) {
  // The window is 16 points taller than the card, which takes its top
  // `height` points, so the card can slide up into place; without an area
  // there is nothing to place and the window stays where it was.
  const std::optional<targets::Area> area = desktop::corner_area(width, height + 16, 14, offset - 16);
  std::function<void()> place;
  if (area) place = desktop::place_later(window, *area);
  // The glass style is read once, when the card is asked for.
  const settings::Glass glass = settings::global()->glass;
  // The clear count now tells a late step whether the card was hidden since.
  if (!window) return;
  const uint64_t c0 = window->cleared();
  compositor_seen() = desktop::compositor_running();
  QPointer<CardWindow> w = window;
  const auto stale = [w, c0] { return !w || !w->holds() || w->cleared() != c0; };
  // The reveal comes on the next turn of the event loop: the prepared window
  // sits off-screen, where it gets no paint to wait for.
  auto finish = [w, stale](std::optional<frost::Backdrop> backdrop) {
    if (stale()) return;
    w->set_backdrop(std::move(backdrop));
    desktop::prepare(w);
    QTimer::singleShot(0, w, [w, stale] {
      if (stale()) return;
      desktop::reveal(w);
      w->reshape();
      desktop::flush();
    });
  };
  // On a later turn: place the window, then, unless the glass is off, wait
  // 40 ms for the screen to settle and make the backdrop off the UI thread.
  base::post(window, [w, place, area, glass, layout, height, finish] {
    if (!w) return;
    if (place) place();
    if (!area || glass == settings::Glass::Off) return finish(std::nullopt);
    later::after(std::chrono::milliseconds(40), w, [w, area, glass, layout, height, finish] {
      auto* watcher = new QFutureWatcher<std::optional<frost::Backdrop>>(w);
      QObject::connect(watcher, &QFutureWatcherBase::finished, w, [watcher, finish] {
        finish(watcher->result());
        watcher->deleteLater();
      });
      watcher->setFuture(
          QtConcurrent::run([a = *area, layout, glass, height] { return frost::backdrop(a, layout, glass, height); }));
    });
  });
}

bool compositing() { return compositor_seen(); }

void clear_screen() {
  // A round trip: the server has unmapped the hidden windows and sent the
  // exposures of what they covered.
  desktop::sync_with_server();
  // Our own windows paint their uncovered parts now: the UI thread is about
  // to wait, and nothing else would.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->isVisible()) top->repaint();
  desktop::sync_with_server();
}

namespace {

constexpr float GAP = 8;

Stacked& stacked(Card card) {
  static Stacked cards[2];
  return cards[card == Card::Toast ? 0 : 1];
}

Stacked& other(Card card) { return stacked(card == Card::Toast ? Card::Preview : Card::Toast); }

}  // namespace

void stack(Card card, Stacked s) { stacked(card) = std::move(s); }

void end_other_leave(Card card) {
  if (other(card).end_leave) other(card).end_leave();
}

float stack_offset(Card card) {
  const Stacked& under = other(card);
  const std::optional<float> below = under.up_offset ? under.up_offset() : std::nullopt;
  return below && *below < stacked(card).height + GAP ? *below + under.height + GAP : 0;
}

bool clear_for_capture() {
  bool hidden = false;
  for (Card card : {Card::Toast, Card::Preview})
    if (stacked(card).hide_for_capture && stacked(card).hide_for_capture()) hidden = true;
  // Hidden windows leave pixels behind until what lay under them repaints;
  // the UI thread is about to wait, so make that happen now.
  if (hidden) clear_screen();
  return hidden;
}

}  // namespace corner
