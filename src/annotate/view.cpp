#include "annotate/view.h"

#include <QApplication>
#include <QBackingStore>
#include <QCloseEvent>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QStyleHints>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QtConcurrent>
#include <cfloat>
#include <cmath>
#include <fmt/format.h>

#include "annotate/fonts.h"
#include "kit/kit.h"
#include "services/theme.h"
#include "services/palette.h"
#include "services/paths.h"

namespace annotate {

using theme::opaque;
using theme::Opaque;
using theme::translucent;
using theme::Translucent;

namespace {

QString hex(uint32_t colour) { return QString::fromStdString(fmt::format("#{:06X}", colour & 0xFFFFFF)); }

// ---- Toolbar ----

// A group of the toolbar: its items in a row with `gap` between them.
QWidget* row_of(const std::vector<QWidget*>& items, int gap, QWidget* parent) {
  auto* group = new QWidget(parent);
  auto* row = new QHBoxLayout(group);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(gap);
  for (QWidget* w : items) row->addWidget(w);
  group->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return group;
}

// ---- Footer ----

// A bottom pill: primary on the accent fill, the others ghost-like.
class FooterButton : public kit::Control {
 public:
  FooterButton(const QString& id, const QString& label, bool primary, std::function<void()> on_click, QWidget* parent)
      : kit::Control(id, std::move(on_click), parent), label_(label), primary_(primary) {
    setProperty("text", label);
    setFont(kit::font(kit::text_style::LABEL));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    return {int(std::ceil(QFontMetricsF(font()).horizontalAdvance(label_))) + 32, 17 + 14};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (pressed()) p.setOpacity(*kit::press_fade().opacity);
    QColor fill = primary_ ? opaque(hovered() ? Opaque::PrimaryButtonHover : Opaque::PrimaryButton) : translucent(Translucent::ButtonFill),
           text = opaque(primary_ ? Opaque::PrimaryButtonLabel : Opaque::Text);
    if (!primary_ && hovered()) fill = *kit::hover_fill().background;
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(primary_ ? QPen(Qt::NoPen) : QPen(translucent(Translucent::ControlBorder), 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(text);
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, label_);
  }

 private:
  QString label_;
  bool primary_;
};

// Holds the caption; takes the width left over, where a long caption ends in "…".
class CaptionHolder : public QWidget {
 public:
  CaptionHolder(kit::Text* caption, QWidget* parent) : QWidget(parent), caption_(caption) {
    caption_->setParent(this);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFixedHeight(16);
  }
  QSize minimumSizeHint() const override { return {0, 16}; }
  QSize sizeHint() const override { return {0, 16}; }
  void place() { caption_->setGeometry(0, 0, width(), 16); }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  kit::Text* caption_;
};

// ---- Picker ----

constexpr int PANEL_W = 198, PANEL_H = 252, SQUARE = 176, STRIP_H = 14;
// The square's and the strip's places inside the panel (border 1, padding 10).
constexpr int INSET = 11, STRIP_TOP = INSET + SQUARE + 10, SWATCH_TOP = STRIP_TOP + STRIP_H + 10;

class SwatchDot : public kit::Control {
 public:
  SwatchDot(const Swatch& swatch, const Drawing& drawing, std::function<void()> on_click, QWidget* parent)
      : kit::Control(swatch.name, std::move(on_click), parent), colour_(swatch.colour), drawing_(drawing) {
    setProperty("text", QString::fromUtf8(swatch.name));
    setFixedSize(20, 20);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (pressed()) p.setOpacity(*kit::press_fade().opacity);
    p.setPen(QPen(drawing_.colour == colour_ ? opaque(Opaque::Text) : translucent(Translucent::SelectedBorder), 2));
    p.setBrush(theme::rgb(colour_));
    p.drawEllipse(QRectF(1, 1, 18, 18));
  }

 private:
  uint32_t colour_;
  const Drawing& drawing_;
};

}  // namespace

class PickerPanel : public QWidget {
 public:
  PickerPanel(const Drawing& drawing, std::function<void(uint32_t)> on_swatch, QWidget* parent)
      : QWidget(parent), drawing_(drawing) {
    setObjectName(QStringLiteral("picker-panel"));
    setFixedSize(PANEL_W, PANEL_H);
    int x = INSET;
    for (const Swatch& s : SWATCHES) {
      auto* dot = new SwatchDot(s, drawing, [on_swatch, c = s.colour] { on_swatch(c); }, this);
      dot->move(x, SWATCH_TOP);
      x += 20 + 7;
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!drawing_.picker) return;
    const Picker& k = *drawing_.picker;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(translucent(Translucent::PanelBorder), 1));
    p.setBrush(opaque(Opaque::FloatingPanel));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);

    const QRectF square(INSET, INSET, SQUARE, SQUARE);
    QPainterPath clip;
    clip.addRoundedRect(square, 6, 6);
    p.save();
    p.setClipPath(clip);
    p.fillRect(square, theme::rgb(rgb_of(k.hue, 1, 1)));
    QLinearGradient white(square.topLeft(), square.topRight());
    white.setColorAt(0, QColor(255, 255, 255, 255));
    white.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(square, white);
    QLinearGradient black(square.topLeft(), square.bottomLeft());
    black.setColorAt(0, QColor(0, 0, 0, 0));
    black.setColorAt(1, QColor(0, 0, 0, 255));
    p.fillRect(square, black);
    p.restore();
    const QPointF mark(square.x() + SQUARE * k.saturation, square.y() + SQUARE * (1 - k.value));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0, 0, 0, 0x77), 1));
    p.drawEllipse(QRectF(mark.x() - 7.5, mark.y() - 7.5, 15, 15));
    p.setPen(QPen(Qt::white, 2));
    p.drawEllipse(QRectF(mark.x() - 6, mark.y() - 6, 12, 12));

    const QRectF strip(INSET, STRIP_TOP, SQUARE, STRIP_H);
    QPainterPath strip_clip;
    strip_clip.addRoundedRect(strip, 4, 4);
    p.save();
    p.setClipPath(strip_clip);
    const double part = SQUARE / 6.0;
    for (int j = 0; j < 6; ++j) {
      const QRectF piece(strip.x() + j * part, strip.y(), part + 0.5, STRIP_H);
      QLinearGradient g(piece.topLeft(), QPointF(piece.x() + part, piece.y()));
      g.setColorAt(0, theme::rgb(rgb_of(float(j) / 6, 1, 1)));
      g.setColorAt(1, theme::rgb(rgb_of(float(j + 1) / 6, 1, 1)));
      p.fillRect(piece, g);
    }
    p.restore();
    p.setPen(QPen(QColor(0, 0, 0, 0x55), 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(strip.x() + SQUARE * k.hue - 2 + 0.5, strip.y() - 3 + 0.5, 3, 19), 2, 2);
  }

 private:
  const Drawing& drawing_;
};

namespace {

// Room around the panel for its shadow, which falls mostly downward; the
// top margin stays below the 6 px gap to the colour button.
constexpr QMargins SHADOW(12, 2, 12, 22);

// The panel with its drop shadow: two soft black shadows, (0, 10) blur 15
// spread -3 and (0, 4) blur 6 spread -4, each at 10 %.
class ShadowHolder : public QWidget {
 public:
  ShadowHolder(QWidget* panel, QWidget* parent) : QWidget(parent) {
    panel->setParent(this);
    panel->move(SHADOW.left(), SHADOW.top());
    setAttribute(Qt::WA_TranslucentBackground);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF panel(SHADOW.left(), SHADOW.top(), PANEL_W, PANEL_H);
    struct Shadow {
      double dy, blur, spread;
    };
    for (const Shadow sh : {Shadow{10, 15, -3}, Shadow{4, 6, -4}}) {
      // A blur drawn as rings of falling opacity.
      const int steps = 6;
      for (int i = 0; i < steps; ++i) {
        const double grow = sh.spread + sh.blur * (0.5 - double(i) / steps);
        p.setBrush(QColor(0, 0, 0, int(255 * 0.10 / steps)));
        p.drawRoundedRect(panel.translated(0, sh.dy).adjusted(-grow, -grow, grow, grow), 12 + grow, 12 + grow);
      }
    }
  }
};

}  // namespace

class ColourButton : public QWidget {
 public:
  ColourButton(const Drawing& drawing, std::function<void()> on_press, QWidget* parent)
      : QWidget(parent), drawing_(drawing), on_press_(std::move(on_press)) {
    setObjectName(QStringLiteral("colour"));
    setCursor(Qt::PointingHandCursor);
    setFont(kit::font(kit::text_style::CAPTION));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    sync();
  }
  void sync() {
    setProperty("text", hex(drawing_.colour));
    update();
  }
  QSize sizeHint() const override {
    const int text_w = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(hex(drawing_.colour))));
    return {6 + 20 + 7 + text_w + 6 + 2, 4 + 20 + 4 + 2};
  }

 protected:
  void enterEvent(QEnterEvent*) override {
    hovered_ = true;
    update();
  }
  void leaveEvent(QEvent*) override {
    hovered_ = false;
    pressed_ = false;
    update();
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    pressed_ = true;
    update();
    auto handler = on_press_;  // the handler may rebuild the toolbar
    handler();
  }
  void mouseReleaseEvent(QMouseEvent*) override {
    pressed_ = false;
    update();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (pressed_) p.setOpacity(*kit::press_fade().opacity);
    const bool open = drawing_.picker.has_value();
    QColor fill = open ? opaque(Opaque::SelectedFill) : QColor(0, 0, 0, 0);
    if (hovered_) fill = translucent(Translucent::ToggleHoverFill);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(open ? translucent(Translucent::SelectedBorder) : QColor(0, 0, 0, 0), 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(QPen(translucent(Translucent::ControlBorder), 1));
    p.setBrush(theme::rgb(drawing_.colour));
    p.drawEllipse(QRectF(7.5, 5.5, 19, 19));
    p.setPen(opaque(Opaque::MutedText));
    p.drawText(QRectF(7 + 20 + 7, 0, width() - 34, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
               hex(drawing_.colour));
  }

 private:
  const Drawing& drawing_;
  std::function<void()> on_press_;
  bool hovered_ = false, pressed_ = false;
};

// ---- Canvas ----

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
  const QImage scaled =
      source.size() == size ? source : source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // An opaque fit is painted as a plain copy.
  return scaled.convertToFormat(scaled.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
}

}  // namespace

void Canvas::start_fit() {
  if (fitting_) return;  // one at a time: the size wanted when it ends is made next
  fitting_ = true;
  ++scalings_;
  const QSize size = wanted_;
  (void)QtConcurrent::run([picture = drawing_.picture, size] { return fit_image(picture, size); })
      .then(this, [this](QImage fitted) {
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
    return Layer{size(), std::vector<Stroke>(strokes.begin() + std::ptrdiff_t(from), strokes.begin() + std::ptrdiff_t(to)),
                 drawing_.tool == Tool::Text, drawing_.selected, theme::ACTIVE.load(), from, fitted_.cacheKey()};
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

// ---- Keys ----

KeyDown key_of(const QKeyEvent& e) {
  KeyDown k;
  const int key = e.key();
  if (key >= Qt::Key_A && key <= Qt::Key_Z) k.key = std::string(1, char('a' + (key - Qt::Key_A)));
  else if (key >= Qt::Key_0 && key <= Qt::Key_9) k.key = std::string(1, char('0' + (key - Qt::Key_0)));
  else if (key == Qt::Key_Escape) k.key = "escape";
  else if (key == Qt::Key_Return || key == Qt::Key_Enter) k.key = "enter";
  else if (key == Qt::Key_Space) k.key = "space";
  else if (key == Qt::Key_Backspace) k.key = "backspace";
  else if (key == Qt::Key_Tab || key == Qt::Key_Backtab) k.key = "tab";
  else k.key = "other";
  k.text = e.text().toStdString();
  const Qt::KeyboardModifiers m = e.modifiers();
  k.control = k.command = m.testFlag(Qt::ControlModifier);
  k.option = m.testFlag(Qt::AltModifier);
  k.shift = m.testFlag(Qt::ShiftModifier);
  return k;
}

// ---- The view ----

DrawingView::DrawingView(Drawing drawing, QWidget* parent) : QWidget(parent), drawing_(std::move(drawing)) {
  setObjectName(QStringLiteral("drawing"));
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_OpaquePaintEvent);  // its paint fills the window
  setFocusPolicy(Qt::StrongFocus);
  if (!drawing_.measure) drawing_.measure = annotate::measure;
  drawing_.close = [this] { close_soon(); };

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  // No title row: the window manager's frame carries the title.

  // Toolbar.
  toolbar_ = new QWidget(this);
  toolbar_->setObjectName(QStringLiteral("toolbar"));
  // Groups wrap onto further rows; Undo and Clear keep to the right edge.
  auto* bar = new kit::FlowLayout(toolbar_, 12, 6);
  bar->setContentsMargins(14, 9, 14, 9);
  std::vector<QWidget*> tool_pills;
  for (Tool t : TOOLS) {
    auto* pill = kit::toggle(tool_label(t), tool_label(t), drawing_.tool == t, [this, t] { handle(drawing_.choose_tool(t)); });
    pill->setProperty("text", tool_label(t));
    tools_.push_back(pill);
    tool_pills.push_back(pill);
  }
  bar->addWidget(row_of(tool_pills, 4, toolbar_));
  std::vector<QWidget*> text_pills;
  for (unsigned i = 0; i < FONTS.size(); ++i) {
    auto* pill = kit::toggle(FONTS[i].label, FONTS[i].label, false, [this, i] { handle(drawing_.choose_font(Font(i))); });
    pill->setProperty("text", FONTS[i].label);
    families_.push_back(pill);
    text_pills.push_back(pill);
  }
  for (const TextSize& size : TEXT_SIZES) {
    auto* pill = kit::toggle(size.label, size.label, false, [this, v = size.size] { handle(drawing_.choose_size(v)); });
    pill->setProperty("text", size.label);
    sizes_.push_back(pill);
    text_pills.push_back(pill);
  }
  bar->addWidget(row_of(text_pills, 4, toolbar_));
  colour_ = new ColourButton(drawing_, [this] {
    handle(drawing_.colour_button({float(last_press_.x()), float(last_press_.y())}));
  }, toolbar_);
  bar->addWidget(colour_);
  auto* undo = kit::ghost_button(QStringLiteral("undo"), QStringLiteral("Undo"), [this] { handle(drawing_.undo()); });
  undo->setProperty("text", QStringLiteral("Undo"));
  auto* clear = kit::ghost_button(QStringLiteral("clear"), QStringLiteral("Clear"), [this] { handle(drawing_.clear()); });
  clear->setProperty("text", QStringLiteral("Clear"));
  edit_group_ = row_of({undo, clear}, 8, toolbar_);
  bar->addWidget(edit_group_);
  bar->set_right(edit_group_);
  // Preferred, not Fixed: a fixed height would be the one-row hint, and the
  // wrapped rows would hang out below the toolbar.
  QSizePolicy bar_policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  bar_policy.setHeightForWidth(true);
  toolbar_->setSizePolicy(bar_policy);
  root->addWidget(toolbar_);

  // Canvas area.
  auto* area = new QWidget(this);
  auto* area_layout = new QVBoxLayout(area);
  area_layout->setContentsMargins(14, 14, 14, 14);
  canvas_ = new Canvas(drawing_, area);
  area_layout->addWidget(canvas_);
  area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  root->addWidget(area, 1);

  // Footer.
  auto* footer = new QWidget(this);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(14, 0, 14, 12);
  row->setSpacing(10);
  caption_ = kit::caption(QString::fromStdString(drawing_.caption()));
  caption_->setObjectName(QStringLiteral("caption"));
  row->addWidget(new CaptionHolder(caption_, footer), 1);
  row->addWidget(new FooterButton(QStringLiteral("cancel"), QStringLiteral("Cancel"), false, [this] { close_soon(); }, footer));
  row->addWidget(new FooterButton(QStringLiteral("upload"), QStringLiteral("Upload"), false, [this] {
    if (on_finish) on_finish(*this, true);
  }, footer));
  row->addWidget(new FooterButton(QStringLiteral("save"), QStringLiteral("Save"), true, [this] {
    if (on_finish) on_finish(*this, false);
  }, footer));
  footer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  root->addWidget(footer);
  footer_ = footer;

  render();
}

DrawingView::~DrawingView() {
  if (filtered_) filtered_->removeEventFilter(this);
  touching_.waitForFinished();  // it writes into the window's store
}

void DrawingView::close_soon() {
  QTimer::singleShot(0, this, [this] { close(); });
}

void DrawingView::sync_toolbar() {
  for (size_t i = 0; i < tools_.size(); ++i) tools_[i]->set_selected(drawing_.tool == TOOLS[i]);
  // Without the Text tool its group is empty but keeps its place between two gaps.
  const bool text = drawing_.tool == Tool::Text;
  for (kit::Pill* size : sizes_) size->setVisible(text);
  if (!text) {
    for (kit::Pill* family : families_) family->setVisible(false);
  } else {
    std::vector<bool> here(FONTS.size(), false);
    for (const auto& [family, label] : fonts_here()) here[size_t(family)] = true;
    for (unsigned i = 0; i < families_.size(); ++i) {
      families_[i]->setVisible(here[i]);
      families_[i]->set_selected(drawing_.font == Font(i));
    }
    for (size_t i = 0; i < sizes_.size(); ++i)
      sizes_[i]->set_selected(std::abs(drawing_.text_size - TEXT_SIZES[i].size) < 0.02f);
  }
  colour_->sync();
  colour_->updateGeometry();
  edit_group_->setVisible(drawing_.can_edit());
  toolbar_->layout()->invalidate();
}

QPoint panel_place(QPoint anchor, QSize window) {
  const int x = std::min(anchor.x(), window.width() - 8 - PANEL_W), y = std::min(anchor.y(), window.height() - 8 - PANEL_H);
  return {std::max(x, 8), std::max(y, 8)};
}

QRect DrawingView::picker_frame_place() const {
  return QRect(picker_place(), QSize(PANEL_W, PANEL_H)).marginsAdded(SHADOW);
}

QPoint DrawingView::picker_place() const {
  return panel_place(colour_->mapTo(this, QPoint(0, colour_->height() + 6)), size());
}

void DrawingView::sync_picker() {
  if (!drawing_.picker) {
    if (picker_frame_) {
      picker_frame_->hide();
      picker_frame_->deleteLater();
    }
    picker_frame_ = nullptr;
    picker_ = nullptr;
    return;
  }
  if (!picker_frame_) {
    picker_ = new PickerPanel(drawing_, [this](uint32_t c) { handle(drawing_.choose_swatch(c)); }, nullptr);
    picker_frame_ = kit::menu_opens(QStringLiteral("picker-panel"), new ShadowHolder(picker_, nullptr), this);
    picker_frame_->setParent(this);
  }
  picker_frame_->setGeometry(picker_frame_place());
  picker_frame_->show();
  picker_frame_->raise();
  picker_->update();
  for (QWidget* w : picker_->findChildren<QWidget*>()) w->update();
}

void DrawingView::render() {
  sync_toolbar();
  caption_->set_text(QString::fromStdString(drawing_.caption()));
  caption_->setProperty("text", caption_->text());
  static_cast<CaptionHolder*>(caption_->parentWidget())->place();
  if (layout()) layout()->activate();
  sync_picker();
  canvas_->update();
  measure();
}

int DrawingView::chrome_height(int width) const {
  const QMargins area = canvas_->parentWidget()->layout()->contentsMargins();
  return toolbar_->heightForWidth(width) + area.top() + area.bottom() + footer_->sizeHint().height();
}

void DrawingView::measure() {
  const QPoint at = canvas_->mapTo(this, QPoint(0, 0));
  drawing_.canvas = {float(at.x()), float(at.y()), float(canvas_->width()), float(canvas_->height())};
  drawing_.device_ratio = float(canvas_->devicePixelRatioF());
  if (drawing_.picker && picker_) {
    const QPoint panel = picker_->mapTo(this, QPoint(0, 0));
    drawing_.picker->panel = {float(panel.x()), float(panel.y()), float(PANEL_W), float(PANEL_H)};
    drawing_.picker->square = {float(panel.x() + INSET), float(panel.y() + INSET), float(SQUARE), float(SQUARE)};
  }
}

void DrawingView::press(QPointF at, uint64_t timestamp) {
  // Clicks are counted here, once per press, since widgets see a second
  // press as a double click.
  const auto* hints = QGuiApplication::styleHints();
  const QPointF moved = at - last_press_;
  const bool again = last_press_time_ && timestamp - *last_press_time_ <= uint64_t(hints->mouseDoubleClickInterval()) &&
                     std::abs(moved.x()) + std::abs(moved.y()) <= hints->mouseDoubleClickDistance();
  clicks_ = again ? clicks_ + 1 : 1;
  last_press_ = at;
  last_press_time_ = timestamp;
  measure();
  handle(drawing_.mouse_down({true, {float(at.x()), float(at.y())}, clicks_}));
}

bool DrawingView::eventFilter(QObject* watched, QEvent* event) {
  if (watched != filtered_) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() != Qt::LeftButton) {
        if (event->type() == QEvent::MouseButtonPress) (void)drawing_.mouse_down({false, {}, 1});
        break;
      }
      // A double click arrives with the press it belongs to: count it once.
      if (event->type() == QEvent::MouseButtonDblClick && last_press_time_ && *last_press_time_ == e->timestamp()) break;
      press(e->position(), e->timestamp());
      break;
    }
    case QEvent::MouseMove: {
      auto* e = static_cast<QMouseEvent*>(event);
      measure();
      handle(drawing_.mouse_move({{float(e->position().x()), float(e->position().y())},
                                  e->buttons().testFlag(Qt::LeftButton)}));
      break;
    }
    case QEvent::MouseButtonRelease: {
      auto* e = static_cast<QMouseEvent*>(event);
      handle(drawing_.mouse_up(e->button() == Qt::LeftButton));
      break;
    }
    default: break;
  }
  return false;  // every event goes on to the widget under the pointer
}

bool DrawingView::event(QEvent* e) {
  // Showing before the store's first writes are done (the picture took long
  // to fit) waits for them, so that they never land on a painted frame.
  if (e->type() == QEvent::Show) touching_.waitForFinished();
  // The window's input reaches the drawing before any child widget sees it.
  if ((e->type() == QEvent::WinIdChange || e->type() == QEvent::Show || e->type() == QEvent::Polish) &&
      windowHandle() && filtered_ != windowHandle()) {
    if (filtered_) filtered_->removeEventFilter(this);
    filtered_ = windowHandle();
    filtered_->installEventFilter(this);
  }
  if (e->type() == QEvent::ShortcutOverride) {
    e->accept();  // every key goes to the drawing
    return true;
  }
  return QWidget::event(e);
}

void DrawingView::keyPressEvent(QKeyEvent* e) { handle(drawing_.key_down(key_of(*e))); }

void DrawingView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), opaque(Opaque::WindowBackground));
}

namespace {

// Gives `widget`'s children their places for its size now. Layouts place a
// hidden window's children only once it shows, so each is asked in turn.
void lay_out(QWidget* widget) {
  if (QLayout* layout = widget->layout()) {
    layout->activate();
    layout->setGeometry(widget->rect());
  }
  for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) lay_out(child);
}

}  // namespace

void DrawingView::prepare(std::function<void()> ready) {
  ensurePolished();
  lay_out(this);
  // The first paint of a new window writes every page of its store, fresh
  // memory whose first writes cost more than the painting: the store is made
  // now and its pages written on a worker while the picture is fitted. The
  // window is hidden meanwhile, so nothing paints into it.
  auto pending = std::make_shared<int>(1);
  auto one_done = [pending, ready = std::move(ready)] {
    if (--*pending == 0) ready();
  };
  if (QBackingStore* store = backingStore()) {
    store->resize(size());
    if (auto* image = dynamic_cast<QImage*>(store->paintDevice()); image && !image->isNull()) {
      ++*pending;
      uchar* bits = image->bits();
      const qsizetype bytes = image->sizeInBytes();
      touching_ = QtConcurrent::run([bits, bytes] {
        for (qsizetype at = 0; at < bytes; at += 4096) bits[at] = 0;
      });
      touching_.then(this, [one_done] { one_done(); });
    }
  }
  canvas_->prepare(one_done);
}

void DrawingView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (picker_frame_) picker_frame_->setGeometry(picker_frame_place());
  measure();
}

void DrawingView::closeEvent(QCloseEvent* e) {
  // Every close is accepted, a quit's too; the marks go with the window.
  closing_ = true;
  e->accept();
  if (on_closed) on_closed();
}

}  // namespace annotate
