// The capture grid's width arithmetic with its scroll bar showing.
#include "windows/history_grid.h"

#include <QScrollBar>
#include <gtest/gtest.h>

#include "library/image_lru.h"
#include "support/temp_home.h"
#include "windows/history_model.h"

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
