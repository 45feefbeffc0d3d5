// The History page's picture pane: the pictured capture fitted or zoomed,
// its thumbnail standing in while the full picture decodes, the frames of
// the words that match the search, and the zoom bar. The page owns the zoom
// state; the pane paints what the page synced into it and reports the
// user's wheel, double clicks, pan moves and right presses.
#pragma once
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "library/ocr.h"
#include "windows/zoom.h"

namespace image_lru {
class LruImages;
}
namespace kit {
class Pill;
}

namespace picture_pane {

// What the pane shows, synced by the page's render.
struct View {
  uint64_t id = 0;
  std::string thumbnail;              // empty: no thumbnail
  std::string file;                   // the capture's file
  std::optional<zoom::Size> natural;  // the recorded size, none when unknown or the file is gone
  std::optional<zoom::Zoom> zoom;
  bool hurrying = false;         // no full picture while the selection races
  bool menu = false;             // a right press opens the capture menu
  std::vector<ocr::Word> marks;  // the matching words, in picture pixels
  zoom::Size mark_size;          // the recorded size the marks are placed against
  bool operator==(const View&) const = default;
};

struct Handlers {
  std::function<void(zoom::Step, std::optional<zoom::Point> anchor, double lines)> zoom;
  std::function<void(std::optional<zoom::Point> anchor)> toggle;
  std::function<void(zoom::Point mouse, bool press)> pan;  // pane coordinates
  std::function<void(QPoint window_point)> menu;
  std::function<void()> resized;  // the pane's bounds changed
};

class Pane : public QWidget {
  Q_OBJECT

 public:
  Pane(image_lru::LruImages* thumbs, image_lru::LruImages* pictures, Handlers handlers, QWidget* parent = nullptr);
  void sync(View view);
  const View& view() const { return view_; }
  zoom::Size size_now() const { return {double(width()), double(height())}; }
  // The frames of the marks in pane coordinates, as painted.
  std::vector<QRectF> mark_frames() const;
  // The picture's rectangle in pane coordinates.
  QRectF picture_rect() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;

 private:
  void place_bar();
  QPointer<image_lru::LruImages> thumbs_, pictures_;
  Handlers handlers_;
  View view_;
  QWidget* bar_;
  kit::Pill* reset_;
  // The thumbnail and the full picture at their fitted sizes.
  struct Scaled {
    qint64 key = 0;
    QImage image;
  };
  Scaled thumb_scaled_, picture_scaled_;
};

}  // namespace picture_pane
