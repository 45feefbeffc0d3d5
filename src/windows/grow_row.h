// A wrapping row layout whose items can grow into the free width of their
// line, as the Settings page's token box and the History page's filters
// bar need: the kit's flow layout keeps every item at its preferred width.
#pragma once
#include <QLayout>
#include <vector>

namespace grow_row {

// A wrapping row in which items may take the free width of their line: the
// items go left to right, each at its preferred width (a growing one at its
// minimum width), and one that does not fit beside the others starts a new
// line. A growing item then takes what is left of its line, up to its
// maximum width; an item wider than a line is given the line's width (a
// wrapping child wraps inside it). Items are centred on their line's height.
class GrowRow : public QLayout {
 public:
  GrowRow(QWidget* parent, int column_gap, int row_gap);
  ~GrowRow() override;
  void add(QWidget* widget, bool grows = false);
  void addItem(QLayoutItem* item) override { items_.push_back({item, false}); }
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int i) const override;
  QLayoutItem* takeAt(int i) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  struct Item {
    QLayoutItem* item;
    bool grows;
  };
  int arrange(const QRect& rect, bool apply) const;
  std::vector<Item> items_;
  int column_gap_, row_gap_;
};

}  // namespace grow_row
