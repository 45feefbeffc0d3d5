// The History page's capture grid: a virtual list of rows painted in one
// viewport, so that 10,000 captures cost what one screen of them costs. Only
// the rows in view are painted; thumbnails come through the page's image
// cache, decoded off the UI thread at the size the cell shows.
#pragma once
#include <QAbstractScrollArea>
#include <QImage>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace image_lru {
class LruImages;
}

namespace history_grid {

// One cell as the grid paints it.
struct Cell {
  std::string name;
  uint64_t id = 0;
  bool uploaded = false;
  bool has_thumbnail = false;
  std::string when;          // the date line
  std::string thumbnail;     // the thumbnail file
  bool highlighted = false;  // border in the accent
  bool active = false;       // the active capture's background
  bool badge = false;        // the check badge of a multiple selection
};

// What the grid asks its page.
struct Source {
  std::function<size_t()> count;              // shown captures
  std::function<Cell(size_t position)> cell;  // built while painting
  std::function<void(uint64_t id, Qt::KeyboardModifiers)> clicked;
  std::function<void(uint64_t id, QPoint window_point)> menu;  // right press
};

class Grid : public QAbstractScrollArea {
  Q_OBJECT

 public:
  Grid(Source source, image_lru::LruImages* thumbs, QWidget* parent = nullptr);

  void set_columns(size_t columns);
  size_t columns() const { return columns_; }
  // The content changed (count, cells): re-reads the count and repaints.
  void reload();
  // Brings row `row` into view: nothing when it is fully visible, else the
  // row is centred.
  void scroll_to_row(size_t row);
  // The cell rectangle of display position `position` in viewport
  // coordinates (also when out of view).
  QRect cell_rect(size_t position) const;
  // The part of capture `id`'s cell in view (viewport coordinates) and its
  // name; none when it is out of view or not shown.
  std::optional<std::pair<QRect, QString>> visible_cell(uint64_t id) const;
  // The display position under a viewport point, if a cell is there.
  std::optional<size_t> position_at(QPoint point) const;
  // Paints so far (for tests and benchmarks).
  uint64_t paints() const { return paints_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  bool viewportEvent(QEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void update_range();
  void start_loads();
  std::optional<uint64_t> id_at(QPoint point) const;
  Source source_;
  QPointer<image_lru::LruImages> thumbs_;
  size_t columns_ = 1;
  size_t count_ = 0;
  std::optional<uint64_t> hovered_, pressed_;
  std::optional<size_t> pending_row_;  // a scroll asked before the grid had its size
  // The cells as last drawn, by capture id, with what they showed.
  struct Drawn {
    size_t look = 0;
    uint64_t used = 0;
    QImage image;
  };
  std::unordered_map<uint64_t, Drawn> drawn_;
  std::vector<QImage> spare_;  // the images of cells let go, for cells that come in
  // The cells' cards without their contents, by size, state and palette:
  // the antialiased rounded edges cost more than all the rest of a cell.
  // Width, height, highlighted, filled, palette, scale.
  using FrameLook = std::tuple<int, int, bool, bool, unsigned, double>;
  std::map<FrameLook, QImage> frames_;
  // The thumbnails the last paint found uncached (file, decode size): their
  // loads start once that frame is out, so the decoding never holds it up,
  // and only for cells still in view then.
  std::vector<std::pair<QString, QSize>> unloaded_;
  bool loads_posted_ = false;
  uint64_t paints_ = 0;
};

}  // namespace history_grid
