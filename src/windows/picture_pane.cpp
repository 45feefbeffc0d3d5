#include "windows/picture_pane.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>
#include <cmath>

#include "kit/kit.h"
#include "library/image_lru.h"
#include "services/theme.h"

namespace picture_pane {

using theme::opaque;
using theme::Opaque;

namespace {

// One button of the zoom bar: no fill until hovered, at least `min_width` wide.
kit::Pill* zoom_button(const QString& id, const QString& label, int min_width, Opaque colour,
                       std::function<void()> on_click, QWidget* parent) {
  kit::TextStyle style = kit::text_style::LABEL;
  style.colour = colour;
  return new kit::Pill(kit::Pill::Kind::Bare, id, label,
                       kit::Pill::Form{.style = style, .padding = 6, .height = 24, .min_width = min_width, .radius = 6},
                       std::move(on_click), parent);
}

// The bar's frame; it takes the mouse so nothing reaches the picture under it.
class Bar : public QWidget {
 public:
  explicit Bar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("zoom"));
    setAttribute(Qt::WA_NoMousePropagation);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    kit::paint_panel(p, QRectF(rect()), 9);
  }
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseDoubleClickEvent(QMouseEvent* e) override { e->accept(); }
  void wheelEvent(QWheelEvent* e) override { e->accept(); }
};

QRectF centred(QSizeF size, QSizeF in) {
  return {(in.width() - size.width()) / 2, (in.height() - size.height()) / 2, size.width(), size.height()};
}

// The size the full picture is decoded at when it is shown at `device_scale`
// device pixels per picture pixel: its own size halved while a half still
// has at least the pixels shown, so that zooming within one halving keeps
// the decode, and at 100% and beyond the picture's own pixels are shown. An
// invalid size: in full.
QSize decode_size(zoom::Size natural, double device_scale) {
  int halvings = 0;
  while (halvings < 16 && std::ldexp(device_scale, halvings + 1) <= 1) ++halvings;
  if (halvings == 0) return {};
  return QSize(int(std::ceil(std::ldexp(natural.width, -halvings))),
               int(std::ceil(std::ldexp(natural.height, -halvings))))
      .expandedTo(QSize(1, 1));
}

}  // namespace

Pane::Pane(image_lru::LruImages* thumbs, image_lru::LruImages* pictures, Handlers handlers, QWidget* parent)
    : QWidget(parent), thumbs_(thumbs), pictures_(pictures), handlers_(std::move(handlers)) {
  setObjectName(QStringLiteral("picture"));
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  bar_ = new Bar(this);
  auto* row = new QHBoxLayout(bar_);
  row->setContentsMargins(1 + 3, 1 + 3, 1 + 3, 1 + 3);  // the border, then the padding
  row->setSpacing(2);
  auto step = [this](zoom::Step s) {
    return [this, s] {
      if (handlers_.zoom) handlers_.zoom(s, std::nullopt, 0);
    };
  };
  row->addWidget(zoom_button(QStringLiteral("zoom-out"), QString::fromUtf8("\u2212"), 26, Opaque::SecondaryText,
                             step(zoom::Step::Out), bar_));
  reset_ = zoom_button(
      QStringLiteral("zoom-reset"), QStringLiteral("100%"), 52, Opaque::Text,
      [this] {
        if (handlers_.toggle) handlers_.toggle(std::nullopt);
      },
      bar_);
  row->addWidget(reset_);
  row->addWidget(zoom_button(QStringLiteral("zoom-in"), QStringLiteral("+"), 26, Opaque::SecondaryText,
                             step(zoom::Step::In), bar_));
  bar_->hide();
}

void Pane::sync(View view) {
  // The page syncs on every render, and most renders (a search keystroke that
  // keeps the pictured capture) change nothing here: only a change repaints.
  // The size the marks are placed against counts only while there are marks.
  if (view.file != view_.file) picture_ = QImage();
  View placed = view;
  if (view.marks.empty() && view_.marks.empty()) placed.mark_size = view_.mark_size;
  const bool same = placed == view_;
  view_ = std::move(view);
  const bool bar = view_.natural && width() >= 1 && height() >= 1;
  if (bar) {
    reset_->set_label(
        QStringLiteral("%1%").arg(zoom::percent(view_.zoom, size_now(), *view_.natural, devicePixelRatioF())));
    place_bar();
  }
  bar_->setVisible(bar);
  if (!same) update();
}

void Pane::place_bar() {
  bar_->adjustSize();
  bar_->move(width() - 10 - bar_->width(), height() - 10 - bar_->height());
  bar_->raise();
}

void Pane::resizeEvent(QResizeEvent*) {
  place_bar();
  if (handlers_.resized) handlers_.resized();
}

QSize Pane::decode_bound() const {
  const double ratio = devicePixelRatioF();
  if (!view_.natural) return (QSizeF(size()) * ratio).toSize().expandedTo(QSize(1, 1));
  const zoom::Size n = *view_.natural;
  const double scale = view_.zoom ? view_.zoom->scale : zoom::scales(size_now(), n, ratio).fit;
  return decode_size(n, scale * ratio);
}

QRectF Pane::picture_rect() const {
  if (!view_.natural) return {};
  const zoom::Size pane = size_now(), n = *view_.natural;
  if (view_.zoom) {
    const zoom::Point at = zoom::placed(*view_.zoom, pane, n);
    return {at.x, at.y, n.width * view_.zoom->scale, n.height * view_.zoom->scale};
  }
  const double s = zoom::scales(pane, n, devicePixelRatioF()).fit;
  return centred(QSizeF(n.width * s, n.height * s), size());
}

std::vector<QRectF> Pane::mark_frames() const {
  std::vector<QRectF> out;
  const zoom::Size w = view_.mark_size, pane = size_now();
  if (w.width <= 0 || w.height <= 0) return out;
  double s;
  zoom::Point offset;
  if (view_.zoom) {
    s = view_.zoom->scale;
    offset = zoom::placed(*view_.zoom, pane, w);
  } else {
    s = std::min({pane.width / w.width, pane.height / w.height, 1.0});
    offset = {(pane.width - w.width * s) / 2, (pane.height - w.height * s) / 2};
  }
  for (const ocr::Word& m : view_.marks)
    out.emplace_back(offset.x + m.x * s - 3, offset.y + m.y * s - 3, m.width * s + 6, m.height * s + 6);
  return out;
}

void Pane::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), 10, 10);
  p.setClipPath(clip);
  p.fillRect(rect(), opaque(Opaque::PictureBackdrop));
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const bool zoomed = view_.zoom && view_.natural;
  const QRectF target = zoomed ? picture_rect() : QRectF();
  auto draw = [&](const QImage& image, bool thumbnail) {
    if (image.isNull()) return;
    if (zoomed) {
      // Only the part of the picture inside the pane is scaled.
      const QRectF visible = target.intersected(QRectF(rect()));
      if (visible.isEmpty()) return;
      const double sx = image.width() / target.width(), sy = image.height() / target.height();
      const QRectF source((visible.left() - target.left()) * sx, (visible.top() - target.top()) * sy,
                          visible.width() * sx, visible.height() * sy);
      p.drawImage(visible, image, source);
      return;
    }
    QSizeF bound = size();
    if (thumbnail && view_.natural) bound = bound.boundedTo(QSizeF(view_.natural->width, view_.natural->height));
    QSizeF shown = image.size();
    // The full picture is decoded at about the size it is shown, so its
    // place comes from the recorded size.
    if (!thumbnail && view_.natural) shown = picture_rect().size();
    else if (thumbnail || shown.width() > bound.width() || shown.height() > bound.height())
      shown = shown.scaled(bound, Qt::KeepAspectRatio);
    const QRectF at = centred(shown, size());
    const QSize device = (shown * devicePixelRatioF()).toSize();
    // A thumbnail shown at half its size or more goes through the painter's
    // bilinear filter: a fraction of a millisecond, where a smooth scale into
    // a new image took several each time another capture became active.
    if (thumbnail && device.width() * 2 >= image.width() && device.height() * 2 >= image.height()) {
      p.drawImage(at, image);
      return;
    }
    // Any other picture is scaled once per pane size, not on every paint.
    Scaled& cache = thumbnail ? thumb_scaled_ : picture_scaled_;
    if (cache.key != image.cacheKey() || cache.image.size() != device) {
      cache.image =
          image.size() == device ? image : image.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      cache.key = image.cacheKey();
    }
    p.drawImage(at, cache.image);
  };
  if (!view_.thumbnail.empty() && thumbs_) {
    auto a = thumbs_->request(QString::fromStdString(view_.thumbnail), this);
    if (a.state == image_lru::Answer::Ready) draw(a.image, true);
  }
  painted_picture_ = false;
  if (!view_.hurrying && !view_.file.empty() && pictures_) {
    // Decoded at the size it is shown; a failed decode draws nothing.
    auto a = pictures_->request(QString::fromStdString(view_.file), this, decode_bound());
    if (a.state != image_lru::Answer::Loading) picture_ = a.image;
    draw(picture_, false);
    painted_picture_ = !picture_.isNull();
  }
  const QColor accent = opaque(Opaque::Accent);
  QColor fill = accent;
  fill.setAlpha(0x30);
  p.setPen(QPen(accent, 2));
  p.setBrush(fill);
  for (const QRectF& r : mark_frames()) p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 4, 4);
}

void Pane::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::RightButton) {
    if (view_.menu && handlers_.menu) handlers_.menu(mapTo(window(), e->position().toPoint()));
    return;
  }
  if (e->button() == Qt::LeftButton && view_.zoom && handlers_.pan)
    handlers_.pan({e->position().x(), e->position().y()}, true);
}

void Pane::mouseMoveEvent(QMouseEvent* e) {
  if ((e->buttons() & Qt::LeftButton) && view_.zoom && handlers_.pan)
    handlers_.pan({e->position().x(), e->position().y()}, false);
}

void Pane::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && view_.natural && handlers_.toggle)
    handlers_.toggle(zoom::Point{e->position().x(), e->position().y()});
}

void Pane::wheelEvent(QWheelEvent* e) {
  e->accept();
  if (!view_.natural || width() < 1 || height() < 1 || !handlers_.zoom) return;
  const double lines = zoom::scroll_amount(e->pixelDelta().y(), e->angleDelta().y());
  if (lines != 0) handlers_.zoom(zoom::Step::Factor, zoom::Point{e->position().x(), e->position().y()}, lines);
}

}  // namespace picture_pane
