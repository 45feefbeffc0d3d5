// The colour picker: the toolbar's colour button, and the panel it drops
// (a saturation-value square, a hue strip and six swatches) in a holder that
// paints the panel's shadow.
#pragma once
#include <QMargins>
#include <QPoint>
#include <QSize>
#include <QWidget>
#include <functional>

#include "annotate/drawing.h"

namespace annotate {

constexpr int PANEL_W = 198, PANEL_H = 252, SQUARE = 176;
// The square's place inside the panel (border 1, padding 10).
constexpr int INSET = 11;
// Room around the panel for its shadow, which falls mostly downward; the
// top margin stays below the 6 px gap to the colour button.
constexpr QMargins SHADOW(12, 2, 12, 22);

// The picker panel's top-left for an anchor 6 px below the colour button,
// moved back to keep 8 px inside a window of `window` (the top and left
// margins win when the panel does not fit).
QPoint panel_place(QPoint anchor, QSize window);

class PickerPanel : public QWidget {
 public:
  PickerPanel(const Drawing& drawing, std::function<void(uint32_t)> on_swatch, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const Drawing& drawing_;
};

// `panel` inside a holder that paints its drop shadow in the SHADOW margins.
QWidget* with_shadow(QWidget* panel);

// The toolbar's colour button: the current colour's dot and its hex code.
class ColourButton : public QWidget {
 public:
  ColourButton(const Drawing& drawing, std::function<void()> on_press, QWidget* parent);
  void sync();
  QSize sizeHint() const override;

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  const Drawing& drawing_;
  std::function<void()> on_press_;
  bool hovered_ = false, pressed_ = false;
};

}  // namespace annotate
