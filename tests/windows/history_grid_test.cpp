// The capture grid's width arithmetic with its scroll bar showing.
#include "windows/history_grid.h"

#include <QPainter>
#include <QScrollBar>
#include <gtest/gtest.h>

#include "library/image_lru.h"
#include "services/theme.h"
#include "support/temp_home.h"
#include "windows/history_model.h"

namespace {
// Shows the grid at `size` in `columns` columns, once it has painted.
void show_painted(history_grid::Grid& grid, QSize size, size_t columns) {
  grid.setFixedSize(size);
  grid.set_columns(columns);
  grid.show();
  testing_support::pump_until([&] { return grid.paints() > 0; });
}
}  // namespace

TEST(HistoryGrid, CellsAreAtLeast150WideAtEveryWindowWidthWithTheBarShowing) {
  QObject owner;
  auto* thumbs = image_lru::LruImages::new_(16, &owner);
  history_grid::Source source;
  source.count = [] { return size_t(400); };  // many rows: the bar shows
  source.cell = [](size_t position) {
    history_grid::Cell c;
    c.id = position + 1;
    c.name = "capture";
    return c;
  };
  history_grid::Grid grid(source, thumbs);
  for (int window_width : {720, 721, 800, 900, 1000, 1180, 1234, 1400, 1600, 1920, 2560, 3840}) {
    const auto [width, columns] = history_model::columns_for(window_width);
    grid.setFixedSize(width, 600);
    grid.set_columns(columns);
    grid.show();
    testing_support::pump_until([&] { return grid.verticalScrollBar()->isVisible(); });
    ASSERT_TRUE(grid.verticalScrollBar()->isVisible()) << window_width;
    // The bar lies over the cells' right padding and takes no width.
    EXPECT_EQ(grid.viewport()->width(), width) << window_width;
    for (size_t column = 0; column < columns; ++column)
      EXPECT_GE(grid.cell_rect(column).width(), 150) << window_width << " column " << column;
    EXPECT_LE(grid.cell_rect(columns - 1).right(), width - 1) << window_width;
  }
}

// A cell's parts inside its 1 px border and 6 px padding: the picture box 95
// px high from 7 px down, and the upload dot at the right end of the name line
// (15 px, 5 px below the box), however short the name.
TEST(HistoryGrid, TheCellsPictureBoxAndUploadDotSitWhereTheCellsPaddingPutsThem) {
  QObject owner;
  auto* thumbs = image_lru::LruImages::new_(16, &owner);
  history_grid::Source source;
  source.count = [] { return size_t(1); };
  source.cell = [](size_t) {
    history_grid::Cell c;
    c.id = 1;
    c.name = "Mail";
    c.uploaded = true;
    return c;
  };
  history_grid::Grid grid(source, thumbs);
  show_painted(grid, {500, 400}, 3);
  const QImage shot = grid.viewport()->grab().toImage();
  const QRect cell = grid.cell_rect(0);
  const int w = cell.width(), middle = w / 2;
  const QColor card = theme::opaque(theme::Opaque::Card), backdrop = theme::opaque(theme::Opaque::PictureBackdrop),
               dot = theme::opaque(theme::Opaque::Success);
  struct Case {
    const char* what;
    QPoint at;  // in the cell
    QColor want;
  };
  for (const Case& c :
       {Case{"above the box", {middle, 6}, card}, Case{"the box's top row", {middle, 7}, backdrop},
        Case{"the box's bottom row", {middle, 7 + 95 - 1}, backdrop}, Case{"below the box", {middle, 7 + 95}, card},
        Case{"left of the box", {6, 50}, card}, Case{"the box's left column", {7, 50}, backdrop},
        Case{"the box's right column", {w - 8, 50}, backdrop}, Case{"right of the box", {w - 7, 50}, card},
        Case{"the dot, at the line's right end", {w - 11, 107 + 7}, dot},
        Case{"right after the name, no dot", {41, 107 + 7}, card}})
    EXPECT_EQ(shot.pixelColor(cell.topLeft() + c.at).name().toStdString(), c.want.name().toStdString()) << c.what;
}

// A paint starts no thumbnail load: the loads of the cells it found uncached
// start once its frame is out, and only for the cells the latest frame
// shows, so search results that came and went before then cost no decoding.
TEST(HistoryGrid, ThumbnailsLoadAfterTheFrameForTheCellsItShows) {
  QObject owner;
  auto* thumbs = image_lru::LruImages::new_(64, &owner);
  uint64_t first = 1;  // the first cell's id
  history_grid::Source source;
  source.count = [] { return size_t(6); };
  source.cell = [&](size_t position) {
    history_grid::Cell c;
    c.id = first + position;
    c.name = "capture";
    c.has_thumbnail = true;
    c.thumbnail = "/nowhere/" + std::to_string(c.id) + ".jpg";
    return c;
  };
  history_grid::Grid grid(source, thumbs);
  grid.setFixedSize(500, 400);
  grid.set_columns(3);
  grid.show();
  testing_support::pump_until([&] { return thumbs->loads == 6; });
  ASSERT_EQ(thumbs->loads, 6u);
  for (uint64_t next : {101, 201}) {  // two results painted before the loop runs again
    first = next;
    grid.reload();
    grid.viewport()->repaint();
    EXPECT_EQ(thumbs->loads, 6u) << "loads started by the paint itself";
  }
  testing_support::pump_until([&] { return thumbs->loads >= 12; });
  testing_support::pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(thumbs->loads, 12u);
  EXPECT_EQ(thumbs->map.size(), 12u);
}

// The cells share their cards: each draws its own name over a copy, so a
// long name leaves no ink in a later cell of its width (the one below it),
// and the active one has its fill; also once the cells are drawn into the
// images of cells let go (new captures shown several times over).
TEST(HistoryGrid, EachCellDrawsItsOwnContentsOverTheSharedCard) {
  QObject owner;
  auto* thumbs = image_lru::LruImages::new_(16, &owner);
  uint64_t first = 1;  // the first cell's id
  history_grid::Source source;
  source.count = [] { return size_t(4); };
  source.cell = [&first](size_t position) {
    history_grid::Cell c;
    c.id = first + position;
    c.name = position == 3 ? "i" : "WWWWWWWWWWWWWWWWWWWW";
    c.active = position == 2;
    return c;
  };
  history_grid::Grid grid(source, thumbs);
  show_painted(grid, {700, 400}, 3);
  const QColor card = theme::opaque(theme::Opaque::Card), fill = theme::opaque(theme::Opaque::SelectedFill);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const QImage shot = grid.viewport()->grab().toImage();
    auto inked = [&](size_t position) {  // the name line's pixels that are not the card's
      const QRect cell = grid.cell_rect(position);
      int n = 0;
      for (int x = 20; x < cell.width() - 10; ++x)
        for (int y = 107 + 2; y < 107 + 13; ++y) n += shot.pixelColor(cell.topLeft() + QPoint(x, y)) != card;
      return n;
    };
    EXPECT_GT(inked(0), 50);
    EXPECT_EQ(inked(3), 0);
    for (size_t position : {0, 1, 2, 3})
      EXPECT_EQ(shot.pixelColor(grid.cell_rect(position).topLeft() + QPoint(20, 4)).name().toStdString(),
                (position == 2 ? fill : card).name().toStdString())
          << position;
    // Four other captures in the same places: the long names' cells let go
    // now and then, and their images come back for the next ones.
    first += 4;
    grid.reload();
    grid.viewport()->repaint();
  }
}

// A thumbnail fills its rounded box, its corners cut with antialiasing: the
// box's pixels are those one textured fill of the rounded rectangle gives
// over the empty box (the grid fills it in bands of rows).
TEST(HistoryGrid, AThumbnailFillsItsRoundedBoxAsOneFillWould) {
  testing_support::TempHome home;
  QImage picture(400, 240, QImage::Format_RGB32);  // wider than the box: scaled to its width
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) picture.setPixel(x, y, qRgb(x % 256, (y * 3) % 256, (x + y) % 256));
  const std::string file = (home.path() / "thumb.png").string();
  ASSERT_TRUE(picture.save(QString::fromStdString(file)));
  QObject owner;
  auto* thumbs = image_lru::LruImages::new_(16, &owner);
  bool with_thumbnail = false;
  history_grid::Source source;
  source.count = [] { return size_t(1); };
  source.cell = [&](size_t) {
    history_grid::Cell c;
    c.id = 1;
    c.name = "capture";
    c.has_thumbnail = with_thumbnail;
    c.thumbnail = file;
    return c;
  };
  history_grid::Grid grid(source, thumbs);
  show_painted(grid, {700, 400}, 3);
  QImage want = grid.viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  with_thumbnail = true;
  grid.reload();
  auto loaded = [&] { return thumbs->map.size() == 1 && !thumbs->map.begin()->second->loading; };
  ASSERT_TRUE(testing_support::pump_until(loaded));
  const QImage shot = grid.viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QImage thumb = thumbs->map.begin()->second->image;
  ASSERT_FALSE(thumb.isNull());
  const QRect cell = grid.cell_rect(0);
  const QRectF box(cell.left() + 7, cell.top() + 7, cell.width() - 14, 95);
  const QSizeF size = QSizeF(thumb.size()).scaled(box.size(), Qt::KeepAspectRatio);
  const QRectF at(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                  size.height());
  const QImage empty = want.copy();
  {
    QPainter p(&want);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QBrush brush(thumb);
    brush.setTransform(QTransform(at.width() / thumb.width(), 0, 0, at.height() / thumb.height(), at.left(), at.top()));
    p.setBrush(brush);
    p.drawRoundedRect(at, 7, 7);
  }
  int differ = 0;
  for (int y = int(box.top()); y < int(box.bottom()); ++y)
    for (int x = int(box.left()); x < int(box.right()); ++x) differ += shot.pixel(x, y) != want.pixel(x, y);
  EXPECT_EQ(differ, 0);
  EXPECT_NE(shot.pixel(box.center().toPoint()), empty.pixel(box.center().toPoint()));  // the picture is in
}
