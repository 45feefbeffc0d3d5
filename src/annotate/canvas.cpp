#include "annotate/canvas.h"

#include <QGlyphRun>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QtConcurrent>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "annotate/fonts.h"
#include "library/image_lru.h"
#include "services/log.h"
#include "services/theme.h"

namespace annotate {

using theme::opaque;
using theme::Opaque;

Canvas::Canvas(const Drawing& drawing, QWidget* parent) : QWidget(parent), drawing_(drawing) {
  setObjectName(QStringLiteral("canvas"));
  // It paints every pixel itself, its corners too: what is beneath it is not
  // painted first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::CrossCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMinimumSize(0, 0);
  // A resize drag changes the size at every step: the smooth picture is made
  // once it has held still this long.
  settle_ = new QTimer(this);
  settle_->setSingleShot(true);
  settle_->setInterval(120);
  connect(settle_, &QTimer::timeout, this, [this] { start_fit(); });
}

Canvas::~Canvas() = default;

Canvas::Fit Canvas::fit() const {
  const annotate::Fit f = fit_picture(float(width()), float(height()), drawing_.size, float(devicePixelRatioF()));
  return {f.scale, QPointF(f.offset.x, f.offset.y)};
}

QSize Canvas::shown_size(const Fit& f) const {
  // In device pixels, so that a scaled display shows the picture sharp.
  const qreal ratio = devicePixelRatioF();
  return {std::max(1, int(std::lround(drawing_.size.x * f.scale * ratio))),
          std::max(1, int(std::lround(drawing_.size.y * f.scale * ratio)))};
}

bool Canvas::settled() const { return !fitted_.isNull() && fitted_.size() == wanted_; }

void Canvas::prepare(std::function<void()> ready) {
  want(shown_size(fit()));
  if (settled()) {
    ready();
    return;
  }
  on_fitted_ = std::move(ready);
}

void Canvas::want(QSize size) {
  if (size == wanted_) return;
  wanted_ = size;
  if (fitted_.size() == size) {
    settle_->stop();
    return;
  }
  if (fitted_.isNull()) start_fit();
  else settle_->start();
}

namespace {

// Whether every pixel of an RGBA8888 or ARGB32 picture has full alpha (the
// top byte of a pixel word in both, on a little-endian machine).
bool is_opaque(const QImage& picture) {
  static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "reads alpha as the top byte of a pixel word");
  for (int y = 0; y < picture.height(); ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(picture.constScanLine(y));
    uint32_t all = 0xFFFFFFFF;
    for (int x = 0; x < picture.width(); ++x) all &= row[x];
    if ((all >> 24) != 0xFF) return false;
  }
  return true;
}

// The formats the scaler reads as they are; any other it converts first, as
// a copy of the whole picture.
bool scaled_as_it_is(QImage::Format f) {
  return f == QImage::Format_RGB32 || f == QImage::Format_ARGB32_Premultiplied || f == QImage::Format_RGBX8888 ||
         f == QImage::Format_RGBA8888_Premultiplied;
}

// About this many bytes of the picture are converted at a time.
constexpr qsizetype BAND_BYTES = qsizetype(16) << 20;

// A big picture the scaler would convert first is scaled a band of rows at a
// time instead, so that only one band's converted copy is held beside it.
// Each band is scaled on its own: a row at a band's edge takes in at most one
// source row more than the scaling of the whole picture gives it.
QImage scaled_in_bands(const QImage& picture, QSize size) {
  const double per_row = double(picture.height()) / size.height();  // picture rows per fitted row
  const int band_rows = int(std::max<qsizetype>(1, BAND_BYTES / std::max<qsizetype>(1, picture.bytesPerLine())));
  const int fitted_rows = std::max(1, int(band_rows / per_row));
  QImage out;
  for (int y0 = 0; y0 < size.height(); y0 += fitted_rows) {
    const int y1 = std::min(size.height(), y0 + fitted_rows);
    const int from = std::clamp(int(std::floor(y0 * per_row)), 0, picture.height() - 1);
    const int to = std::clamp(int(std::ceil(y1 * per_row)), from + 1, picture.height());
    // The band's rows, read in place.
    QImage rows(picture.constScanLine(from), picture.width(), to - from, picture.bytesPerLine(), picture.format());
    if (!picture.colorTable().isEmpty()) rows.setColorTable(picture.colorTable());
    const QImage band = rows.scaled(size.width(), y1 - y0, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (band.isNull()) return {};
    if (out.isNull() && (out = QImage(size, band.format())).isNull()) return {};
    const size_t bytes = size_t(std::min(out.bytesPerLine(), band.bytesPerLine()));
    for (int y = 0; y < band.height(); ++y) std::memcpy(out.scanLine(y0 + y), band.constScanLine(y), bytes);
  }
  return out;
}

// The picture smoothly scaled to `size`, in a format the painter copies or
// blends without converting it.
QImage fit_image(const QImage& picture, QSize size) {
  // The scaler takes a picture with alpha only after converting a full copy
  // of it, which for a 4K picture costs more than the scaling itself. An
  // opaque picture's pixels are read in place as the same layout without
  // alpha instead, which it scales as they are.
  QImage source = picture;
  const QImage::Format f = picture.format();
  if ((f == QImage::Format_RGBA8888 || f == QImage::Format_ARGB32) && is_opaque(picture))
    source = QImage(picture.constBits(), picture.width(), picture.height(), picture.bytesPerLine(),
                    f == QImage::Format_ARGB32 ? QImage::Format_RGB32 : QImage::Format_RGBX8888);
  const QImage scaled = source.size() == size ? source
                        : image_lru::is_big(source.size()) && !scaled_as_it_is(source.format())
                            ? scaled_in_bands(source, size)
                            : source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // An opaque fit is painted as a plain copy.
  return scaled.convertToFormat(scaled.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
}

}  // namespace

void Canvas::start_fit() {
  if (fitting_) return;  // one at a time: the size wanted when it ends is made next
  fitting_ = true;
  ++scalings_;
  const QSize size = wanted_;
  (void)QtConcurrent::run([picture = drawing_.picture, size] {
    return fit_image(picture, size);
  }).then(this, [this](QImage fitted) {
    fitting_ = false;
    if (fitted.isNull()) {
      if (!drawing_.draw_error_logged) {
        const_cast<Drawing&>(drawing_).draw_error_logged = true;
        paths::log("could not draw the picture to mark up: the picture could not be made ready for the screen");
      }
      return;
    }
    fitted.setDevicePixelRatio(devicePixelRatioF());
    fitted_ = std::move(fitted);
    update();
    if (fitted_.size() != wanted_ && !settle_->isActive()) start_fit();
    if (on_fitted_ && settled()) std::exchange(on_fitted_, nullptr)();
  });
}

namespace {

constexpr float EPSILON = 1.1920929e-7f;

// One segment widened to `width` and lengthened by half of it at both ends.
QPolygonF quad(const Segment& s, float width, const std::function<QPointF(Point)>& map) {
  const float dx = s.b.x - s.a.x, dy = s.b.y - s.a.y, length = std::sqrt(dx * dx + dy * dy);
  float ux = 1, uy = 0;
  if (length > EPSILON) ux = dx / length, uy = dy / length;
  const float nx = -uy, ny = ux, hw = width / 2;
  return QPolygonF({map({s.a.x - ux * hw + nx * hw, s.a.y - uy * hw + ny * hw}),
                    map({s.b.x + ux * hw + nx * hw, s.b.y + uy * hw + ny * hw}),
                    map({s.b.x + ux * hw - nx * hw, s.b.y + uy * hw - ny * hw}),
                    map({s.a.x - ux * hw - nx * hw, s.a.y - uy * hw - ny * hw})});
}

}  // namespace

namespace {

// Paints marks over the fitted picture: `list` holds them in drawing order,
// and `first` is the paint-list position of its first item.
void paint_marks(QPainter& p, const Drawing& drawing, const Canvas::Fit& f, const std::vector<const Stroke*>& list,
                 size_t first, size_t last_position) {
  auto map = [&](Point q) { return QPointF(f.offset.x() + q.x * f.scale, f.offset.y() + q.y * f.scale); };
  const bool typing = drawing.words.has_value(), text_tool = drawing.tool == Tool::Text;
  p.setPen(Qt::NoPen);
  for (size_t k = 0; k < list.size(); ++k) {
    const size_t i = first + k;
    const Stroke& s = *list[k];
    const QColor colour = theme::rgb(s.colour);
    switch (s.kind) {
      case Tool::Box:
      case Tool::Arrow:
      case Tool::Line: {
        QPainterPath path;
        path.setFillRule(Qt::WindingFill);
        for (const Segment& seg : segments(s)) path.addPolygon(quad(seg, s.width, map));
        p.fillPath(path, colour);
        break;
      }
      case Tool::Cover: {
        const QPointF a = map({std::min(s.start.x, s.end.x), std::min(s.start.y, s.end.y)});
        const QPointF b = map({std::max(s.start.x, s.end.x), std::max(s.start.y, s.end.y)});
        p.fillRect(QRectF(a, b), colour);
        break;
      }
      case Tool::Text: {
        const double size = f.scale * text_px(s);
        const QRawFont font = screen_font(s.font, size);
        const QString text = QString::fromStdString(s.text);
        double w = 0;
        const QPointF top_left = map(s.start);
        if (font.isValid() && !text.isEmpty()) {
          const QList<quint32> glyphs = font.glyphIndexesForString(text);
          const QList<QPointF> advances = font.advancesForGlyphIndexes(
              glyphs, QRawFont::LayoutFlags(QRawFont::KernedAdvances | QRawFont::UseDesignMetrics));
          QList<QPointF> positions;
          positions.reserve(glyphs.size());
          const double baseline = baseline_in(font, top_left.y(), size);
          for (const QPointF& a : advances) {
            positions.append(QPointF(top_left.x() + w, baseline));
            w += a.x();
          }
          QGlyphRun run;
          run.setRawFont(font);
          run.setGlyphIndexes(glyphs);
          run.setPositions(positions);
          p.setPen(colour);
          p.drawGlyphRun(QPointF(0, 0), run);
          p.setPen(Qt::NoPen);
        }
        if (typing && i == last_position) {
          // A bar c wide from c / 2 below the top to c / 2 above the bottom.
          const float c = std::max(1.5f / f.scale, 2.0f), x = s.start.x + float(w) / f.scale;
          p.fillRect(QRectF(map({x - c / 2, s.start.y + c / 2}), map({x + c / 2, s.start.y + text_px(s) - c / 2})),
                     colour);
        }
        if (text_tool) {
          const QRectF frame(top_left.x() - 4, top_left.y() - 3, w + 8, size + 6);
          const bool chosen = drawing.selected && *drawing.selected == i;
          p.setBrush(Qt::NoBrush);
          p.setPen(QPen(chosen ? theme::rgb(theme::accent(), 0xDD) : QColor(255, 255, 255, 0x55), 1));
          p.drawRect(frame.adjusted(0.5, 0.5, -0.5, -0.5));
          p.setPen(Qt::NoPen);
          if (chosen) p.fillRect(QRectF(frame.right() - 4.5, frame.top() - 4.5, 9, 9), theme::rgb(theme::accent()));
        }
        break;
      }
    }
  }
}

}  // namespace

bool Canvas::Layer::operator==(const Layer& o) const {
  return size == o.size && strokes == o.strokes && text_tool == o.text_tool && selected == o.selected &&
         theme == o.theme && first == o.first && picture == o.picture;
}

namespace {

constexpr int CORNER = 10;  // the radius of the canvas's rounded outline

}  // namespace

void Canvas::paint_base(QPainter& p, const Fit& f) const {
  const QRect all = rect();
  const qreal ratio = devicePixelRatioF();
  // The smooth picture, or the last one stretched while a new one is made.
  const QRectF target(f.offset, QSizeF(wanted_) / ratio);
  // The backdrop goes where an opaque picture leaves canvas uncovered.
  QRegion backdrop(all);
  if (!fitted_.isNull() && !fitted_.hasAlphaChannel()) {
    const int left = int(std::ceil(target.left())), top = int(std::ceil(target.top()));
    backdrop -= QRect(left, top, int(std::floor(target.right())) - left, int(std::floor(target.bottom())) - top);
  }
  auto paint = [&] {
    for (const QRect& r : backdrop) p.fillRect(r, opaque(Opaque::PictureBackdrop));
    if (fitted_.isNull()) return;
    if (fitted_.size() == wanted_) p.drawImage(f.offset, fitted_);
    else p.drawImage(target, fitted_);
  };
  // Clipping to the rounded outline sends every pixel down the painter's
  // slow path: only the four corner squares are clipped to it, over the
  // window's background, and the rest is painted as plain rectangles.
  const QRect corners[] = {{all.left(), all.top(), CORNER, CORNER},
                           {all.right() - CORNER + 1, all.top(), CORNER, CORNER},
                           {all.left(), all.bottom() - CORNER + 1, CORNER, CORNER},
                           {all.right() - CORNER + 1, all.bottom() - CORNER + 1, CORNER, CORNER}};
  QRegion middle(all);
  for (const QRect& c : corners) middle -= c;
  p.save();
  for (const QRect& r : middle) {
    p.setClipRect(r);
    paint();
  }
  QPainterPath outline;
  outline.addRoundedRect(QRectF(all), CORNER, CORNER);
  p.setRenderHint(QPainter::Antialiasing);
  for (const QRect& c : corners) {
    p.setClipRect(c);
    p.fillRect(c, opaque(Opaque::WindowBackground));
    p.setClipPath(outline, Qt::IntersectClip);
    paint();
  }
  p.restore();
}

bool Canvas::paint_layer(QImage& layer, Layer& made, Layer key, size_t from, size_t to, bool picture, const Fit& f) {
  if (key == made && layer.deviceIndependentSize().toSize() == size()) return false;
  ++layers_;
  const qreal ratio = devicePixelRatioF();
  // The layer with the picture covers the whole canvas, the one above it only
  // where marks are. A layer of the same size is painted over again: a fresh
  // one of a canvas on a big screen is megabytes whose first touch costs
  // more than painting them.
  const QImage::Format format = picture ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied;
  if (layer.size() != size() * ratio || layer.format() != format) layer = QImage(size() * ratio, format);
  layer.setDevicePixelRatio(ratio);
  if (!picture) layer.fill(Qt::transparent);
  QPainter lp(&layer);
  const QRectF picture_rect(f.offset, QSizeF(drawing_.size.x * f.scale, drawing_.size.y * f.scale));
  if (picture) paint_base(lp, f);
  lp.setRenderHint(QPainter::Antialiasing);
  lp.setClipRect(picture_rect);
  std::vector<const Stroke*> marks;
  for (size_t i = from; i < to; ++i) marks.push_back(&drawing_.strokes[i]);
  paint_marks(lp, drawing_, f, marks, from, SIZE_MAX);
  made = std::move(key);
  return true;
}

void Canvas::paintEvent(QPaintEvent*) {
  const Fit f = fit();
  want(shown_size(f));
  const QRectF picture_rect(f.offset, QSizeF(drawing_.size.x * f.scale, drawing_.size.y * f.scale));
  // The picture and the committed marks change far less often than the
  // shape being dragged or the words being typed: they are kept as a layer,
  // made again only when they (or the size, tool, selection or theme) change.
  // While a text is moved, the marks below it and those above it are two
  // layers, and the moved text is painted between them.
  const auto& strokes = drawing_.strokes;
  const size_t n = strokes.size();
  const size_t moved = drawing_.moving && drawing_.moving->first < n ? drawing_.moving->first : n;
  auto key = [&](size_t from, size_t to) {
    return Layer{size(),
                 std::vector<Stroke>(strokes.begin() + std::ptrdiff_t(from), strokes.begin() + std::ptrdiff_t(to)),
                 drawing_.tool == Tool::Text,
                 drawing_.selected,
                 theme::ACTIVE.load(),
                 from,
                 fitted_.cacheKey()};
  };
  QPainter p(this);
  if (n == 0) {
    // With no committed marks there is nothing for a layer to keep: the
    // picture is painted straight, and a big canvas needs no second buffer.
    layer_ = QImage();
    layer_key_ = {};
    paint_base(p, f);
  } else {
    paint_layer(layer_, layer_key_, key(0, moved), 0, moved, true, f);
    if (moved < n) paint_layer(above_, above_key_, key(moved + 1, n), moved + 1, n, false, f);
    p.drawImage(0, 0, layer_);
  }
  p.setRenderHint(QPainter::Antialiasing);
  p.setClipRect(picture_rect);
  if (moved < n) {
    paint_marks(p, drawing_, f, {&strokes[moved]}, moved, SIZE_MAX);
    p.drawImage(0, 0, above_);
  }
  std::vector<const Stroke*> live;
  if (drawing_.drag && drawing_.drag->start != drawing_.drag->end) live.push_back(&*drawing_.drag);
  if (drawing_.words) live.push_back(&*drawing_.words);
  paint_marks(p, drawing_, f, live, n, n + live.size() - 1);
}

}  // namespace annotate
