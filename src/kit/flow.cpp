/*
 * Lays widgets out in wrapping lines. Measuring and placing share arrange(): heightForWidth() runs
 * it without moving anything, and setGeometry() runs it again to apply the result, so the height
 * promised to the parent matches what is drawn. The layout owns its QLayoutItems but not the
 * widgets inside them.
 */
#include "kit/flow.h"

#include <QWidget>
#include <algorithm>

namespace kit {

FlowLayout::FlowLayout(QWidget* parent, int column_gap, int row_gap)
    : QLayout(parent), column_gap_(column_gap), row_gap_(row_gap) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  // Deleting a QWidgetItem leaves its widget alone; that belongs to its parent widget.
  for (Item& i : items_) delete i.item;
}

void FlowLayout::add(QWidget* widget, bool grows) {
  // Gives the widget the layout's parent before it is wrapped in an item.
  addChildWidget(widget);
  items_.push_back({new QWidgetItem(widget), grows});
  invalidate();
}

QLayoutItem* FlowLayout::itemAt(int i) const { return i >= 0 && i < count() ? items_[size_t(i)].item : nullptr; }

QLayoutItem* FlowLayout::takeAt(int i) {
  if (i < 0 || i >= count()) return nullptr;
  QLayoutItem* item = items_[size_t(i)].item;
  // Ownership of the item passes to the caller here.
  items_.erase(items_.begin() + i);
  return item;
}

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
  QSize size;
  for (const Item& i : items_)
    if (!i.item->isEmpty()) size = size.expandedTo(i.item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
  int w = 0, h = 0;
  for (const Item& i : items_) {
    if (i.item->isEmpty()) continue;
    if (w > 0) w += column_gap_;
    w += i.item->sizeHint().width();
    h = std::max(h, i.item->sizeHint().height());
  }
  const QMargins m = contentsMargins();
  return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  const int line_width = std::max(0, area.width());
  struct Placed {
    const Item* item;
    int width;
  };
  // Break the items into lines at their starting widths.
  std::vector<std::vector<Placed>> lines(1);
  int used = 0;
  for (const Item& i : items_) {
    if (i.item->isEmpty()) continue;
    // Capping at the line width keeps an oversized item from overflowing its own line.
    const int basis = std::min(line_width, i.grows ? i.item->minimumSize().width() : i.item->sizeHint().width());
    // With a width of 100, a gap of 8 and 60 used, an item of 40 needs 108 and wraps. A line's
    // first item is exempt, so no empty line is made.
    if (!lines.back().empty() && used + column_gap_ + basis > line_width) {
      lines.emplace_back();
      used = 0;
    }
    used += (lines.back().empty() ? 0 : column_gap_) + basis;
    lines.back().push_back({&i, basis});
  }
  int y = area.y();
  bool first = true;
  for (std::vector<Placed>& line : lines) {
    if (line.empty()) continue;
    int taken = 0, growing = 0;
    for (const Placed& p : line) {
      taken += p.width;
      growing += p.item->grows ? 1 : 0;
    }
    taken += column_gap_ * int(line.size() - 1);
    // The free width is shared among the growing items, each up to its maximum.
    int free = std::max(0, line_width - taken);
    for (Placed& p : line) {
      if (!p.item->grows) continue;
      const int room = std::max(0, p.item->item->maximumSize().width() - p.width);
      // Dividing by the growers still to come hands on rounding and unused room: 101 free pixels
      // for two become 50 and 51, or 20 and 81 if the first is capped at 20.
      const int take = std::min(room, growing == 1 ? free : free / growing);
      p.width += take;
      free -= take;
      --growing;
    }
    int height = 0;
    auto item_height = [](const Placed& p) {
      QLayoutItem* item = p.item->item;
      return item->hasHeightForWidth() ? item->heightForWidth(p.width) : item->sizeHint().height();
    };
    for (const Placed& p : line) height = std::max(height, item_height(p));
    if (!first) y += row_gap_;
    first = false;
    if (apply) {
      int x = area.x();
      for (const Placed& p : line) {
        const int h = item_height(p);
        if (right_ && p.item->item->widget() == right_) x = std::max(x, area.right() + 1 - p.width);
        p.item->item->setGeometry(QRect(x, y + (height - h) / 2, p.width, h));
        x += p.width + column_gap_;
      }
    }
    y += height;
  }
  // The top margin is already in y, so this is the full height including margins.
  return y - rect.y() + contentsMargins().bottom();
}

}  // namespace kit
