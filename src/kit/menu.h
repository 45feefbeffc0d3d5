// Menus: the pill that opens one, the floating panel and its rows. The panel
// is a raised child of the page it floats over, never a popup window (a
// popup would eat the press that closes it).
#pragma once
#include <QPoint>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "kit/widgets.h"
#include "services/palette.h"

class QScrollArea;
class QVBoxLayout;

namespace kit {

// A pill with its label and a "▼" that opens its menu on a press (not a
// click); lit while its value is set or its menu is open.
class MenuPill : public Control {
  Q_OBJECT
  Q_PROPERTY(QString text READ label)

 public:
  // `on_press` gets the press point in the window's coordinates.
  MenuPill(const QString& id, std::function<void(QPoint)> on_press, QWidget* parent = nullptr);
  void sync(const QString& label, bool set, bool open);
  QString label() const { return label_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* e) override;

 private:
  std::function<void(QPoint)> on_press_;
  QString label_;
  bool set_ = false, open_ = false;
  mutable std::optional<QSize> hint_;
};

// One row of a menu panel: its label in `colour` and a dimmer detail at the
// right; a selected row is filled.
class MenuItem : public Control {
  Q_OBJECT
  Q_PROPERTY(QString text READ label)

 public:
  MenuItem(const QString& id, const QString& label, const QString& detail, bool selected, theme::Opaque colour,
           std::function<void()> on_click, QWidget* parent = nullptr);
  QString label() const { return label_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString label_, detail_;
  bool selected_;
  theme::Opaque colour_;
};

// The floating panel of a menu: its rows in a column that scrolls past
// 340 px.
class MenuPanel : public QWidget {
 public:
  MenuPanel(const QString& id, int min_width, QWidget* parent = nullptr);
  // Adds a row, `top_margin` px below the one before.
  void add(MenuItem* item, int top_margin = 0);
  // The size the panel asks for: its widest row, every row, at most 340 x 340.
  QSize wanted() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  int min_width_;
  QScrollArea* scroll_;
  QVBoxLayout* rows_;
  std::vector<MenuItem*> items_;
  int extra_ = 0;
};

}  // namespace kit
