#include "windows/history_grid.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstring>

#include <QApplication>
#include <QScreen>
#include <QWindow>

#include "kit/kit.h"
#include "kit/probe.h"
#include "library/image_lru.h"
#include "services/theme.h"
#include "windows/history_model.h"

namespace history_grid {

using history_model::CELL_GAP;
using history_model::CELL_HEIGHT;
using history_model::ROW_HEIGHT;
using history_model::ROW_PADDING;
using theme::opaque;
using theme::Opaque;
using theme::translucent;
using theme::Translucent;

namespace {
constexpr int TOP = 14;  // the grid column's top padding
constexpr int BORDER = 1, PAD = 6, GAP = 5, NAME_LINE = 15, DATE_LINE = 14;
constexpr int INSET = BORDER + PAD;  // from the cell's edge to its content
constexpr int BOX_HEIGHT = CELL_HEIGHT - 2 * INSET - 2 * GAP - NAME_LINE - DATE_LINE;

void elided(QPainter& p, const QRectF& r, const QString& text, const QFont& font) {
  p.setFont(font);
  const QString shown = QFontMetricsF(font).elidedText(text, Qt::ElideRight, r.width());
  p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}
// Cells are painted, not widgets: the probe finds "history-cell-<id>" here,
// when the cell is at least partly in view.
probe::Area find_cell(const QString& name) {
  static const QString prefix = QStringLiteral("history-cell-");
  if (!name.startsWith(prefix)) return std::nullopt;
  bool ok = false;
  const uint64_t id = name.mid(prefix.size()).toULongLong(&ok);
  if (!ok) return std::nullopt;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    for (Grid* grid : top->findChildren<Grid*>()) {
      if (!grid->isVisible()) continue;
      if (auto found = grid->visible_cell(id)) {
        // Root pixels, as the probe gives a widget's: scaled from the screen's origin.
        const QWindow* handle = grid->window()->windowHandle();
        const double ratio = handle ? handle->devicePixelRatio() : 1.0;
        const QPoint screen = handle && handle->screen() ? handle->screen()->geometry().topLeft() : QPoint();
        const QPoint at = grid->viewport()->mapToGlobal(found->first.topLeft()) - screen;
        return std::pair{
            QRect(screen + (QPointF(at) * ratio).toPoint(), (QSizeF(found->first.size()) * ratio).toSize()),
            found->second};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Grid::Grid(Source source, image_lru::LruImages* thumbs, QWidget* parent)
    : QAbstractScrollArea(parent), source_(std::move(source)), thumbs_(thumbs) {
  static const bool registered = (probe::add_area_finder(find_cell), true);
  (void)registered;
  setObjectName(QStringLiteral("history-grid"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFocusPolicy(Qt::NoFocus);
  viewport()->setFocusPolicy(Qt::NoFocus);
  viewport()->setMouseTracking(true);
  viewport()->setAutoFillBackground(false);
  verticalScrollBar()->setSingleStep(40);
  reload();
}

void Grid::set_columns(size_t columns) {
  columns = std::max<size_t>(columns, 1);
  if (columns == columns_) return;
  columns_ = columns;
  update_range();
  viewport()->update();
}

void Grid::reload() {
  count_ = source_.count ? source_.count() : 0;
  update_range();
  viewport()->update();
}

void Grid::update_range() {
  const int rows = int(history_model::row_count(count_, columns_));
  const int content = TOP + rows * ROW_HEIGHT;
  verticalScrollBar()->setPageStep(viewport()->height());
  verticalScrollBar()->setRange(0, std::max(0, content - viewport()->height()));
}

void Grid::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  update_range();
  if (pending_row_) scroll_to_row(*pending_row_);
}

void Grid::scrollContentsBy(int, int) { viewport()->update(); }

void Grid::showEvent(QShowEvent* e) {
  QAbstractScrollArea::showEvent(e);
  if (pending_row_) scroll_to_row(*pending_row_);
}

QRect Grid::cell_rect(size_t position) const {
  const int row = int(position / columns_), column = int(position % columns_);
  const int inner = viewport()->width() - 2 * ROW_PADDING - CELL_GAP * int(columns_ - 1);
  const double width = std::max(0, inner) / double(columns_);
  const int left = ROW_PADDING + int(std::lround(column * (width + CELL_GAP)));
  const int right = ROW_PADDING + int(std::lround(column * (width + CELL_GAP) + width));
  const int top = TOP + row * ROW_HEIGHT - verticalScrollBar()->value();
  return QRect(left, top, right - left, CELL_HEIGHT);
}

std::optional<size_t> Grid::position_at(QPoint point) const {
  const int y = point.y() + verticalScrollBar()->value() - TOP;
  if (y < 0 || y % ROW_HEIGHT >= CELL_HEIGHT) return std::nullopt;
  const size_t row = size_t(y / ROW_HEIGHT);
  for (size_t c = 0; c < columns_; ++c) {
    const size_t position = row * columns_ + c;
    if (position >= count_) return std::nullopt;
    if (cell_rect(position).contains(point)) return position;
  }
  return std::nullopt;
}

std::optional<uint64_t> Grid::id_at(QPoint point) const {
  const auto position = position_at(point);
  if (!position || !source_.cell) return std::nullopt;
  return source_.cell(*position).id;
}

std::optional<std::pair<QRect, QString>> Grid::visible_cell(uint64_t id) const {
  if (!source_.cell) return std::nullopt;
  for (size_t position = 0; position < count_; ++position) {
    const Cell c = source_.cell(position);
    if (c.id != id) continue;
    const QRect r = cell_rect(position).intersected(viewport()->rect());
    if (r.isEmpty()) return std::nullopt;
    return std::pair{r, QString::fromStdString(c.name)};
  }
  return std::nullopt;
}

void Grid::scroll_to_row(size_t row) {
  // Before the grid is laid out its height says nothing: the scroll waits.
  if (!isVisible() || viewport()->height() < ROW_HEIGHT) {
    pending_row_ = row;
    return;
  }
  pending_row_.reset();
  const int top = TOP + int(row) * ROW_HEIGHT, bottom = top + ROW_HEIGHT;
  const int at = verticalScrollBar()->value(), height = viewport()->height();
  if (top >= at && bottom <= at + height) return;
  verticalScrollBar()->setValue(top + ROW_HEIGHT / 2 - height / 2);
}

namespace {

// The picture's rounded box within a cell drawn at `r`; `r` runs along the
// middle of the border, half a pixel in from the edge.
QRectF picture_box(const QRectF& r) {
  return QRectF(r.left() - 0.5 + INSET, r.top() - 0.5 + INSET, r.width() + 1 - 2 * INSET, BOX_HEIGHT);
}

// Paints a cell's card and its picture's backdrop into `p` at `r` (the
// cell's rectangle, pixel-aligned, running along the middle of the border).
void paint_frame(QPainter& p, const QRectF& r, bool highlighted, bool filled) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(highlighted ? opaque(Opaque::Accent) : translucent(Translucent::CardBorder), 1));
  p.setBrush(filled ? opaque(Opaque::SelectedFill) : opaque(Opaque::Card));
  p.drawRoundedRect(r, 10, 10);
  p.setPen(Qt::NoPen);
  p.setBrush(opaque(Opaque::PictureBackdrop));
  p.drawRoundedRect(picture_box(r), 7, 7);
}

// Paints what is a cell's own over its frame: the picture, the badge, the
// name and the date.
void paint_content(QPainter& p, const QRectF& r, const Cell& c, const image_lru::Answer* thumb) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QRectF box = picture_box(r);
  if (thumb && thumb->state == image_lru::Answer::Ready && !thumb->image.isNull()) {
    // The picture fills a rounded rectangle through a textured brush, which
    // costs less than clipping it to a rounded path.
    const QImage& image = thumb->image;
    const QSizeF size = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatio);
    const QRectF at(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                    size.height());
    QBrush brush(image);
    brush.setTransform(QTransform(at.width() / image.width(), 0, 0, at.height() / image.height(), at.left(), at.top()));
    p.setBrush(brush);
    // Qt's raster engine hands a textured fill of 96 spans or more (an
    // antialiased shape gives several a row) to its thread pool and waits
    // for it: per cell a wake-up of its threads, which on a busy machine can
    // cost milliseconds. Filled in bands of 16 device rows, each band stays
    // under that and is filled here; the pixels are the same.
    const double ratio = p.device()->devicePixelRatioF();
    const int top = int(std::floor(at.top() * ratio)), bottom = int(std::ceil(at.bottom() * ratio));
    constexpr int BAND = 16;
    for (int y = top; y < bottom; y += BAND) {
      p.setClipRect(QRectF(at.left() - 1, y / ratio, at.width() + 2, BAND / ratio));
      p.drawRoundedRect(at, 7, 7);
    }
    p.setClipping(false);
  }
  if (c.badge) {
    const QRectF badge(box.right() - 5 - 18, box.top() + 5, 18, 18);
    p.setBrush(opaque(Opaque::Accent));
    p.drawEllipse(badge);
    p.setPen(opaque(Opaque::Card));
    p.setFont(kit::font(kit::text_style::CHECK));
    p.drawText(badge, Qt::AlignCenter, QString::fromUtf8("\u2713"));
  }
  const QFont name_font = kit::font(kit::text_style::CELL_NAME);
  const double text_left = box.left(), text_width = box.width();
  const double name_top = box.bottom() + GAP;
  double name_width = text_width;
  if (c.uploaded) name_width -= 6 + 7;
  p.setPen(opaque(Opaque::Text));
  const QString name = QString::fromStdString(c.name);
  elided(p, QRectF(text_left, name_top, std::max(0.0, name_width), NAME_LINE), name, name_font);
  if (c.uploaded) {
    p.setPen(Qt::NoPen);
    p.setBrush(opaque(Opaque::Success));
    p.drawEllipse(QRectF(text_left + text_width - 7, name_top + (NAME_LINE - 7) / 2.0, 7, 7));
  }
  p.setPen(opaque(Opaque::MutedText));
  elided(p, QRectF(text_left, name_top + NAME_LINE + GAP, text_width, DATE_LINE), QString::fromStdString(c.when),
         kit::font(kit::text_style::CELL_DATE));
}

}  // namespace

void Grid::paintEvent(QPaintEvent*) {
  ++paints_;
  QPainter p(viewport());
  if (count_ == 0 || !source_.cell) return;
  const int scrolled = verticalScrollBar()->value();
  const size_t rows = history_model::row_count(count_, columns_);
  const size_t first = size_t(std::max(0, (scrolled - TOP) / ROW_HEIGHT));
  const size_t last = std::min(rows, size_t((scrolled + viewport()->height() - TOP) / ROW_HEIGHT) + 1);
  const double dpr = devicePixelRatioF();
  const unsigned palette = theme::ACTIVE.load();
  unloaded_.clear();
  for (size_t position = first * columns_; position < std::min(count_, last * columns_); ++position) {
    const Cell c = source_.cell(position);
    const QRect r = cell_rect(position);
    const QSizeF box(r.width() - 2 * INSET, BOX_HEIGHT);
    std::optional<image_lru::Answer> thumb;
    if (c.has_thumbnail && thumbs_ && box.width() >= 1) {
      const QString file = QString::fromStdString(c.thumbnail);
      const QSize bound(int(std::ceil(box.width() * dpr)), int(std::ceil(box.height() * dpr)));
      thumb = thumbs_->cached(file, viewport(), bound);
      if (!thumb) {
        thumb.emplace();  // loading, as soon as this frame is out
        unloaded_.emplace_back(file, bound);
      }
    }
    // Each cell is drawn once into an image and blitted while nothing it
    // shows changes, so a scroll frame paints only the cells that come in.
    const bool hovered = hovered_ == c.id;
    const size_t look = qHashMulti(0, r.width(), c.name, c.when, c.uploaded, c.highlighted, c.active, c.badge, hovered,
                                   thumb ? int(thumb->state) : -1, thumb ? thumb->image.cacheKey() : 0, palette, dpr);
    Drawn& drawn = drawn_[c.id];
    if (drawn.look != look || drawn.image.isNull()) {
      const QRectF inside(0.5, 0.5, r.width() - 1, r.height() - 1);
      const bool filled = c.active || hovered;
      QImage& frame = frames_[{r.width(), r.height(), c.highlighted, filled, palette, dpr}];
      if (frame.isNull()) {
        frame = QImage((r.size() * dpr).expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
        frame.setDevicePixelRatio(dpr);
        frame.fill(Qt::transparent);
        QPainter painter(&frame);
        paint_frame(painter, inside, c.highlighted, filled);
      }
      // The card is copied into memory the cell already has, or that a cell
      // let go of: fresh memory costs a page fault per 4 KiB, which on a new
      // search's frame cost more than drawing its cells.
      if (drawn.image.size() != frame.size()) {
        auto spare =
            std::find_if(spare_.begin(), spare_.end(), [&](const QImage& i) { return i.size() == frame.size(); });
        if (spare != spare_.end()) {
          drawn.image = std::move(*spare);
          spare_.erase(spare);
        }
      }
      if (drawn.image.size() == frame.size() && drawn.image.format() == frame.format() && drawn.image.isDetached()) {
        std::memcpy(drawn.image.bits(), frame.constBits(), size_t(frame.sizeInBytes()));
        drawn.image.setDevicePixelRatio(dpr);
      } else {
        drawn.image = frame.copy();
      }
      QPainter cell(&drawn.image);
      paint_content(cell, inside, c, thumb ? &*thumb : nullptr);
      drawn.look = look;
    }
    drawn.used = paints_;
    p.setOpacity(pressed_ == c.id ? *kit::press_fade().opacity : 1.0);
    p.drawImage(r.topLeft(), drawn.image);
  }
  if (!unloaded_.empty() && !loads_posted_) {
    loads_posted_ = true;
    QTimer::singleShot(0, this, [this] { start_loads(); });
  }
  // Cells out of view are let go once there are many more than a screen.
  const size_t shown = (last - first) * columns_;
  if (drawn_.size() > 2 * (shown + columns_))
    std::erase_if(drawn_, [this, shown](auto& d) {
      if (d.second.used == paints_) return false;
      if (spare_.size() < shown + columns_) spare_.push_back(std::move(d.second.image));
      return true;
    });
  if (frames_.size() > 16) frames_.clear();  // sizes and palettes left behind
}

void Grid::start_loads() {
  loads_posted_ = false;
  bool ready = false;
  for (const auto& [file, bound] : std::exchange(unloaded_, {}))
    if (thumbs_) ready |= thumbs_->request(file, viewport(), bound).state != image_lru::Answer::Loading;
  if (ready) viewport()->update();  // cached meanwhile by another view: no load will repaint it
}

void Grid::mousePressEvent(QMouseEvent* e) {
  const auto id = id_at(e->position().toPoint());
  if (e->button() == Qt::RightButton) {
    if (id && source_.menu) source_.menu(*id, viewport()->mapTo(window(), e->position().toPoint()));
    return;
  }
  if (e->button() != Qt::LeftButton) return;
  pressed_ = id;
  viewport()->update();
}

void Grid::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const auto id = id_at(e->position().toPoint());
  const auto pressed = pressed_;
  pressed_.reset();
  viewport()->update();
  if (id && id == pressed && source_.clicked) source_.clicked(*id, e->modifiers());
}

void Grid::mouseMoveEvent(QMouseEvent* e) {
  const auto id = id_at(e->position().toPoint());
  if (id != hovered_) {
    hovered_ = id;
    viewport()->setCursor(id ? Qt::PointingHandCursor : Qt::ArrowCursor);
    viewport()->update();
  }
}

bool Grid::viewportEvent(QEvent* e) {
  if (e->type() == QEvent::Leave && hovered_) {
    hovered_.reset();
    viewport()->update();
  }
  return QAbstractScrollArea::viewportEvent(e);
}

}  // namespace history_grid
