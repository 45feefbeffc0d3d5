#include "kit/title_bar.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <mutex>

#include "kit/widgets.h"
#include "services/icon.h"
#include "services/theme.h"

namespace kit {

using theme::opaque;
using theme::Opaque;
using theme::translucent;
using theme::Translucent;

std::optional<QImage> mark(double scale) {
  static std::mutex lock;
  static std::optional<std::pair<uint32_t, QImage>> DRAWN;
  const uint32_t n = uint32_t(std::max(std::lround(scale * 16), 1L));
  std::lock_guard guard(lock);
  if (DRAWN && DRAWN->first == n) return DRAWN->second;
  std::vector<uint8_t> pixels = icon::draw(n);
  if (pixels.size() < size_t(n) * n * 4) return std::nullopt;
  for (size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
  // Format_ARGB32 keeps straight alpha as B, G, R, A bytes on this platform.
  QImage image(pixels.data(), int(n), int(n), int(n) * 4, QImage::Format_ARGB32);
  DRAWN.emplace(n, image.copy());
  return DRAWN->second;
}

namespace {

// Dragging this area moves its window: the window follows the pointer, kept
// where it was under the pointer at the press, once the pointer has gone
// past the drag distance with the button held. The app moves it itself: the
// window manager's move (_NET_WM_MOVERESIZE) goes from where the pointer is
// when the window manager takes it, which leaves the window behind by the
// drag distance, and asked on the press it keeps moving the window after a
// quick tap's release.
class DragArea : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
    pressed_at_ = e->globalPosition().toPoint();
    grab_ = *pressed_at_ - window()->frameGeometry().topLeft();
    following_ = false;
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    const QPoint at = e->globalPosition().toPoint();
    if (!(e->buttons() & Qt::LeftButton)) return mouseReleaseEvent(e);
    if (pressed_at_) {
      if ((at - *pressed_at_).manhattanLength() < QApplication::startDragDistance()) return;
      pressed_at_.reset();
      following_ = true;
    }
    if (following_) window()->move(at - grab_);
  }
  void mouseReleaseEvent(QMouseEvent*) override {
    pressed_at_.reset();
    following_ = false;
  }

 private:
  std::optional<QPoint> pressed_at_;  // pressed, not yet moved far enough
  bool following_ = false;            // moving the window with the pointer
  QPoint grab_;
};

class MarkView : public QWidget {
 public:
  MarkView(QImage image, QWidget* parent) : QWidget(parent), image_(std::move(image)) {
    setObjectName(QStringLiteral("title-bar-mark"));
    setFixedSize(16, 16);
  }
  const QImage& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(0, 0, 16, 16), image_);
  }

 private:
  QImage image_;
};

class TitleBar : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), opaque(Opaque::TitleBar));
    p.fillRect(QRect(0, height() - 1, width(), 1), translucent(Translucent::Divider));
  }
};

}  // namespace

QWidget* title_bar(const QString& title, QWidget* trailing, double scale, QWidget* parent) {
  auto* bar = new TitleBar(parent);
  bar->setObjectName(QStringLiteral("title-bar"));
  bar->setFixedHeight(36);
  bar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 1);
  row->setSpacing(0);

  auto* drag = new DragArea(bar);
  drag->setObjectName(QStringLiteral("title-bar-drag"));
  auto* drag_row = new QHBoxLayout(drag);
  // The window manager draws the window buttons in its own frame, so the
  // left edge needs only ordinary padding.
  drag_row->setContentsMargins(14, 0, 14, 0);
  drag_row->setSpacing(8);
  if (auto image = mark(scale)) drag_row->addWidget(new MarkView(*image, drag), 0, Qt::AlignVCenter);
  auto* name = new Text(title, text_style::TITLE, drag);
  name->setObjectName(QStringLiteral("title-bar-title"));
  drag_row->addWidget(name, 0, Qt::AlignVCenter);
  drag->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  row->addWidget(drag);

  if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter);

  auto* spacer = new DragArea(bar);
  spacer->setObjectName(QStringLiteral("title-bar-spacer"));
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  row->addWidget(spacer, 1);
  return bar;
}
}  // namespace kit
