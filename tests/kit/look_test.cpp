// The kit's face, its cut captions, its scroll bar and the title row's drag.
#include <QApplication>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>
#include <QVBoxLayout>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

#include "kit/kit.h"
#include "kit/scroll_bar.h"
#include "services/palette.h"
#include "support/temp_home.h"

TEST(Face, EveryKitFontAndTheApplicationFontAreTheKitFace) {
  for (const QFont& f : {kit::font(12), kit::font(13, 600), kit::font(10.5, 600), QApplication::font()})
    EXPECT_EQ(QFontInfo(f).family(), kit::FACE) << f.toString().toStdString();
}

TEST(Caption, ALineItMustCutEndsInAnEllipsisAndAWholeLineStaysWhole) {
  const QString text = QStringLiteral("This saves a new picture next to the capture");
  std::unique_ptr<kit::Text> c(kit::caption(text));
  const double full = QFontMetricsF(c->font()).horizontalAdvance(text);
  struct Case {
    int width;
    bool cut;
  } cases[] = {{c->sizeHint().width(), false}, {c->sizeHint().width() + 40, false}, {int(full / 2), true}, {60, true}};
  for (const auto& k : cases) {
    c->resize(k.width, 16);
    const QString shown = c->shown();
    EXPECT_EQ(shown.endsWith(QChar(0x2026)), k.cut) << k.width << " " << shown.toStdString();
    EXPECT_EQ(shown == text, !k.cut) << k.width;
    EXPECT_LE(QFontMetricsF(c->font()).horizontalAdvance(shown), k.width) << k.width;
  }
  // A wrapping note is never cut.
  std::unique_ptr<kit::Text> n(kit::note(text));
  n->resize(60, 100);
  EXPECT_EQ(n->shown(), text);
}

// ---- Scroll bar ----

TEST(ScrollBar, ThumbFollowsThePageAndTheValueWithAFloorOnItsLength) {
  const QRect bar(0, 0, scroll_bar::EXTENT, 408);  // a 400 px track
  struct Case {
    int maximum, page, value;
    int top, length;
  } cases[] = {
      {300, 100, 0, 4, 100},      // a quarter of the content in view
      {300, 100, 300, 304, 100},  // at the end the thumb meets the track's end
      {300, 100, 150, 154, 100},
      {99900, 100, 0, 4, scroll_bar::MIN_THUMB},  // a long list keeps a grip
      {99900, 100, 99900, 404 - scroll_bar::MIN_THUMB, scroll_bar::MIN_THUMB},
      {0, 400, 0, 4, 400},
  };
  for (const auto& c : cases) {
    const QRect slot = scroll_bar::thumb_slot(bar, Qt::Vertical, 0, c.maximum, c.page, c.value);
    EXPECT_EQ(slot.top(), c.top) << c.maximum << "/" << c.value;
    EXPECT_EQ(slot.height(), c.length) << c.maximum << "/" << c.value;
    EXPECT_EQ(slot.width(), scroll_bar::EXTENT);
  }
  // Painted at its edge, thin at rest and wide while hovered or dragged.
  const QRect slot(0, 10, scroll_bar::EXTENT, 50);
  EXPECT_EQ(scroll_bar::thumb(slot, Qt::Vertical, false),
            QRectF(scroll_bar::EXTENT - scroll_bar::EDGE - scroll_bar::THIN, 10, scroll_bar::THIN, 50));
  EXPECT_EQ(scroll_bar::thumb(slot, Qt::Vertical, true),
            QRectF(scroll_bar::EXTENT - scroll_bar::EDGE - scroll_bar::WIDE, 10, scroll_bar::WIDE, 50));
}

namespace {

// A scroll area as the pages make one, with content three times its height,
// and maybe a style sheet of its own.
struct Area {
  QScrollArea area;
  explicit Area(const QString& sheet = {}) {
    area.setStyleSheet(sheet);
    auto* content = new QWidget;
    content->setFixedSize(200, 900);
    area.setFrameShape(QFrame::NoFrame);
    area.setWidget(content);
    area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area.resize(200, 300);
    area.show();
    testing_support::pump_until([&] { return area.verticalScrollBar()->isVisible(); });
  }
  QImage paint_bar(QStyle::State state, QStyle::SubControls active = QStyle::SC_None) {
    QScrollBar* bar = area.verticalScrollBar();
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = Qt::Vertical;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.pageStep = bar->pageStep();
    option.sliderPosition = option.sliderValue = bar->value();
    option.subControls = QStyle::SC_All;
    option.state = state | QStyle::State_Enabled;
    option.activeSubControls = active;
    QImage image(bar->size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    bar->style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &p, bar);
    return image;
  }
};

// Columns of `image` (at its middle row) that are painted at all.
int painted_columns(const QImage& image, int row) {
  int n = 0;
  for (int x = 0; x < image.width(); ++x) n += image.pixelColor(x, row).alpha() > 0;
  return n;
}

}  // namespace

TEST(ScrollBar, EveryScrollAreaGetsTheKitBarOverItsContentWithNoArrows) {
  ASSERT_TRUE(dynamic_cast<scroll_bar::Style*>(QApplication::style()));
  // Also under a style sheet that clears the view's background without
  // naming the bar (a sheet that gives the bar a background draws Qt's own).
  for (const char* sheet :
       {"", "QScrollArea, #qt_scrollarea_viewport, #qt_scrollarea_viewport > QWidget { background: transparent; }"}) {
    Area a(QString::fromLatin1(sheet));
    QScrollBar* bar = a.area.verticalScrollBar();
    // The bar takes no width: the view keeps the area's whole width.
    EXPECT_EQ(a.area.viewport()->width(), 200) << sheet;
    EXPECT_EQ(bar->width(), scroll_bar::EXTENT) << sheet;
    EXPECT_EQ(bar->mapTo(&a.area, QPoint(0, 0)).x(), 200 - scroll_bar::EXTENT) << sheet;
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = Qt::Vertical;
    option.maximum = bar->maximum();
    option.pageStep = bar->pageStep();
    for (auto sub : {QStyle::SC_ScrollBarAddLine, QStyle::SC_ScrollBarSubLine, QStyle::SC_ScrollBarFirst,
                     QStyle::SC_ScrollBarLast})
      EXPECT_TRUE(bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, sub, bar).isEmpty())
          << sheet << " " << int(sub);
  }
  Area a;
  // Only the thumb is drawn, in the palette's faint text at rest and its muted
  // text while hovered or dragged, and wider then.
  theme::ACTIVE = 0;
  const QImage rest = a.paint_bar(QStyle::State_None);
  const QImage hovered = a.paint_bar(QStyle::State_MouseOver);
  const QImage dragged = a.paint_bar(QStyle::State_Sunken, QStyle::SC_ScrollBarSlider);
  const int middle = 40;  // inside the thumb at the top of the track
  EXPECT_EQ(painted_columns(rest, middle), scroll_bar::THIN);
  EXPECT_EQ(painted_columns(hovered, middle), scroll_bar::WIDE);
  EXPECT_EQ(painted_columns(dragged, middle), scroll_bar::WIDE);
  EXPECT_EQ(painted_columns(rest, rest.height() - 20), 0);  // below the thumb: nothing
  const QColor faint = theme::opaque(theme::Opaque::FaintText), muted = theme::opaque(theme::Opaque::MutedText);
  const QColor at_rest = rest.pixelColor(scroll_bar::EXTENT - scroll_bar::EDGE - 2, middle);
  for (auto channel : {&QColor::red, &QColor::green, &QColor::blue})  // within the alpha's rounding
    EXPECT_LE(std::abs((at_rest.*channel)() - (faint.*channel)()), 1);
  EXPECT_LT(at_rest.alpha(), 255);
  EXPECT_EQ(hovered.pixelColor(scroll_bar::EXTENT - scroll_bar::EDGE - 4, middle), muted);
}

TEST(ScrollBar, APressOnTheStripDragsTheThumbAndAPressBesideItPages) {
  Area a;
  QScrollBar* bar = a.area.verticalScrollBar();
  ASSERT_EQ(bar->value(), 0);
  QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(6, bar->height() - 10));
  EXPECT_EQ(bar->value(), bar->pageStep());
  bar->setValue(0);
  QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(6, 20));
  QTest::mouseMove(bar, QPoint(6, 120));
  QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(6, 120));
  EXPECT_GT(bar->value(), 0);
}

// ---- Title row ----

TEST(TitleBar, ATapMovesNothingAndTheMoveStartsPastTheDragDistance) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(0, 0, 0, 0);
  auto* bar = kit::title_bar(QStringLiteral("Quarlox"), nullptr, 1, &window);
  column->addWidget(bar);
  column->addStretch(1);
  window.setGeometry(100, 100, 400, 200);
  window.show();
  testing_support::pump_until([&] { return window.isVisible(); });
  const int distance = QApplication::startDragDistance();
  for (const char* name : {"title-bar-drag", "title-bar-spacer"}) {
    window.move(100, 100);
    auto* area = bar->findChild<QWidget*>(name);
    ASSERT_TRUE(area) << name;
    const QPoint at(area->width() / 2, 18), start = window.pos();
    QTest::mouseClick(area, Qt::LeftButton, {}, at);
    EXPECT_EQ(window.pos(), start) << name;
    // A move after the tap, with no button held, moves nothing either.
    QMouseEvent loose(QEvent::MouseMove, QPointF(at + QPoint(60, 0)), QPointF(area->mapToGlobal(at + QPoint(60, 0))),
                      Qt::NoButton, Qt::NoButton, {});
    QApplication::sendEvent(area, &loose);
    EXPECT_EQ(window.pos(), start) << name;
    // Within the drag distance the window stays; past it, it follows.
    QTest::mousePress(area, Qt::LeftButton, {}, at);
    QTest::mouseMove(area, at + QPoint(distance - 1, 0));
    EXPECT_EQ(window.pos(), start) << name;
    QTest::mouseMove(area, at + QPoint(distance + 30, 0));
    QTest::mouseRelease(area, Qt::LeftButton, {}, at + QPoint(distance + 30, 0));
    EXPECT_EQ(window.pos(), start + QPoint(distance + 30, 0)) << name;
  }
}
