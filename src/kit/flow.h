// The kit's wrapping row layout.
#pragma once
#include <QLayout>
#include <vector>

namespace kit {

// A row that wraps: the items go left to right, each at its preferred width
// (a growing one at its minimum width), and one that does not fit beside the
// others starts a new line. A growing item then takes what is left of its
// line, up to its maximum width; an item wider than a line is given the
// line's width (a wrapping child wraps inside it). Items are centred on their
// line's height; the item set to the right edge sits at the end of its line.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int column_gap = 8, int row_gap = 8);
  ~FlowLayout() override;
  // Adds `widget`, which takes the free width of its line when it `grows`.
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
  // `widget` sits at the right edge of its line from now on.
  void set_right(QWidget* widget) { right_ = widget; }

 private:
  struct Item {
    QLayoutItem* item;
    bool grows;
  };
  int arrange(const QRect& rect, bool apply) const;
  std::vector<Item> items_;
  int column_gap_, row_gap_;
  QWidget* right_ = nullptr;
};

}  // namespace kit
