// The kit's scroll bar, drawn by the application style for every scroll area:
// a thin rounded thumb in palette colours with no arrow buttons, lying over
// the content's edge (it takes no width from the view), wider while the
// pointer is over it or drags it. Pages make plain scroll areas and get it.
#pragma once
#include <QProxyStyle>
#include <QRect>

namespace scroll_bar {

inline constexpr int EXTENT = 12;     // the bar's strip along the view's edge
inline constexpr int THIN = 4;        // the thumb at rest
inline constexpr int WIDE = 8;        // the thumb while hovered or dragged
inline constexpr int EDGE = 2;        // gap between the thumb and the view's edge
inline constexpr int END = 4;         // gap at both ends of the track
inline constexpr int MIN_THUMB = 28;  // the shortest thumb, so a long list keeps a grip

// The track inside a bar of `bar`: the strip less the end gaps.
QRect track(const QRect& bar, Qt::Orientation orientation);
// The thumb's slot along the track for a range, a page and a value; it spans
// the whole strip across, so the pointer finds it by the strip.
QRect thumb_slot(const QRect& bar, Qt::Orientation orientation, int minimum, int maximum, int page, int value);
// The painted thumb inside its slot: `wide` or thin, at EDGE from the view's
// edge (the right or the bottom).
QRectF thumb(const QRect& slot, Qt::Orientation orientation, bool wide);

class Style : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                       const QWidget* widget = nullptr) const override;
  SubControl hitTestComplexControl(ComplexControl control, const QStyleOptionComplex* option, const QPoint& point,
                                   const QWidget* widget = nullptr) const override;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget = nullptr) const override;
  void polish(QWidget* widget) override;
  using QProxyStyle::polish;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// Makes Style the application's style, over the one Qt chose. Idempotent.
void install();

}  // namespace scroll_bar
