#include <QApplication>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include "annotate/annotate.h"
#include "annotate/burn.h"
#include "annotate/drawing.h"
#include "annotate/view.h"
#include "kit/kit.h"
#include "library/history.h"
#include "services/palette.h"

using annotate::Drawing;
using annotate::DrawingView;
using annotate::Tool;

namespace {

// A drawing window on a 400 x 300 picture, shown on the offscreen platform.
class View : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::MOTION = false;  // the picker shows in its place at once
    QImage picture(400, 300, QImage::Format_RGBA8888);
    picture.fill(Qt::darkGray);
    view = new DrawingView(Drawing::made_for(3, picture, "Files", "home"));
    view->setAttribute(Qt::WA_DeleteOnClose, false);
    view->resize(800, 600);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    ASSERT_TRUE(settle());
  }
  void TearDown() override {
    delete view;
    kit::MOTION = true;
  }

  QWidget* find(const char* id) const { return view->findChild<QWidget*>(QString::fromUtf8(id)); }
  bool shown(const char* id) const {
    QWidget* w = find(id);
    return w && w->isVisible();
  }
  // The centre of an element in window coordinates.
  QPoint centre(const char* id) const { return find(id)->mapTo(view, find(id)->rect().center()); }
  QRect rect_of(const char* id) const { return QRect(find(id)->mapTo(view, QPoint(0, 0)), find(id)->size()); }
  // Input as the window system gives it, so the window's own filter sees it.
  void press(QPoint at) { QTest::mousePress(view->windowHandle(), Qt::LeftButton, {}, at); }
  void release(QPoint at) { QTest::mouseRelease(view->windowHandle(), Qt::LeftButton, {}, at); }
  void click(const char* id) {
    press(centre(id));
    release(centre(id));
  }
  void drag(QPoint from, QPoint to) {
    press(from);
    QTest::mouseMove(view->windowHandle(), (from + to) / 2);
    QTest::mouseMove(view->windowHandle(), to);
    release(to);
  }
  QPoint on_canvas(int dx, int dy) const { return rect_of("canvas").center() + QPoint(dx, dy); }
  annotate::Canvas* canvas() const { return view->findChild<annotate::Canvas*>("canvas"); }
  // Waits for the smooth picture of the canvas's size now (made off the UI thread).
  bool settle() const {
    canvas()->repaint();
    for (int i = 0; i < 500 && !canvas()->settled(); ++i) QTest::qWait(10);
    canvas()->repaint();
    return canvas()->settled();
  }

  DrawingView* view = nullptr;
};

TEST_F(View, ToolbarShowsWhatTheToolAndMarksAllow) {
  for (const char* id : {"Box", "Arrow", "Line", "Text", "Cover", "colour", "cancel", "upload", "save"})
    EXPECT_TRUE(shown(id)) << id;
  for (const char* id : {"S", "M", "L", "XL", "Sans", "undo", "clear"}) EXPECT_FALSE(shown(id)) << id;
  EXPECT_EQ(find("colour")->property("text").toString(), "#E5484D");

  click("Text");
  EXPECT_EQ(view->drawing().tool, Tool::Text);
  for (const char* id : {"S", "M", "L", "XL", "Sans", "Mono", "Serif"}) EXPECT_TRUE(shown(id)) << id;
  EXPECT_TRUE(static_cast<kit::Pill*>(find("M"))->selected());
  click("XL");
  EXPECT_FLOAT_EQ(view->drawing().text_size, 2.2f);
  EXPECT_TRUE(static_cast<kit::Pill*>(find("XL"))->selected());

  click("Box");
  EXPECT_FALSE(shown("S"));
  // A shape being dragged shows no Undo; a committed one does, at the right edge.
  press(on_canvas(-50, -50));
  QTest::mouseMove(view->windowHandle(), on_canvas(20, 20));
  EXPECT_FALSE(shown("undo"));
  release(on_canvas(20, 20));
  ASSERT_EQ(view->drawing().strokes.size(), 1u);
  EXPECT_TRUE(shown("undo"));
  EXPECT_EQ(rect_of("clear").right(), view->width() - 1 - 14);
  click("undo");
  EXPECT_TRUE(view->drawing().strokes.empty());
  EXPECT_FALSE(shown("undo"));
}

TEST_F(View, PickerHangsBelowTheColourButtonInsideTheWindow) {
  click("colour");
  ASSERT_TRUE(shown("picker-panel"));
  const QRect button = rect_of("colour"), panel = rect_of("picker-panel");
  EXPECT_EQ(panel.size(), QSize(198, 252));
  EXPECT_EQ(panel.left(), button.left());
  EXPECT_EQ(panel.top(), button.bottom() + 1 + 6);

  // A swatch keeps the picker open and sets the colour.
  click("Blue");
  EXPECT_EQ(view->drawing().colour, 0x5B9CF8u);
  EXPECT_TRUE(shown("picker-panel"));
  EXPECT_EQ(find("colour")->property("text").toString(), "#5B9CF8");
  // A press in the square picks from it.
  press(panel.topLeft() + QPoint(11 + 176, 11));
  release(panel.topLeft() + QPoint(11 + 176, 11));
  EXPECT_EQ(view->drawing().colour, annotate::rgb_of(view->drawing().hue, 1, 1));
  // The colour button closes it, and the same press does not open it again.
  click("colour");
  EXPECT_FALSE(view->drawing().picker);
  QApplication::processEvents();
  EXPECT_FALSE(shown("picker-panel"));

  // At the smallest window size, with the toolbar wrapped, it still hangs there.
  view->resize(620, 460);
  click("Text");
  QApplication::processEvents();
  // The wrapped row is inside the toolbar, above the canvas.
  EXPECT_GT(rect_of("colour").top(), rect_of("Cover").bottom());
  EXPECT_TRUE(rect_of("toolbar").contains(rect_of("colour")));
  EXPECT_GT(rect_of("canvas").top(), rect_of("toolbar").bottom());
  click("colour");
  ASSERT_TRUE(shown("picker-panel"));
  EXPECT_EQ(rect_of("picker-panel").topLeft(), rect_of("colour").bottomLeft() + QPoint(0, 7));
}

TEST(PanelPlace, KeepsEightPixelsInside) {
  struct Case {
    QPoint anchor;
    QSize window;
    QPoint want;
  };
  const Case cases[] = {
      {{300, 80}, {620, 460}, {300, 80}},
      {{500, 80}, {620, 460}, {620 - 8 - 198, 80}},
      {{300, 250}, {620, 460}, {300, 460 - 8 - 252}},
      {{300, 80}, {150, 200}, {8, 8}},  // larger than the window: top and left margins
      {{2, 3}, {620, 460}, {8, 8}},
  };
  for (const Case& c : cases) EXPECT_EQ(annotate::panel_place(c.anchor, c.window), c.want) << c.anchor.x();
}

TEST_F(View, ADoubleClickCountedAtTheWindowReEditsWords) {
  click("Text");
  press(on_canvas(0, 0));
  release(on_canvas(0, 0));
  QTest::keyClicks(view, "Hey");
  ASSERT_TRUE(view->drawing().words);
  EXPECT_EQ(view->drawing().words->text, "Hey");
  QTest::keyClick(view, Qt::Key_Return);
  ASSERT_EQ(view->drawing().strokes.size(), 1u);
  const QPoint inside = on_canvas(4, 6);
  press(inside);
  release(inside);
  EXPECT_EQ(view->drawing().selected, 0u);
  QTest::mouseDClick(view->windowHandle(), Qt::LeftButton, {}, inside);
  ASSERT_TRUE(view->drawing().words);
  EXPECT_EQ(view->drawing().words->text, "Hey");
  EXPECT_TRUE(view->drawing().strokes.empty());
}

// The largest difference of any channel between two pictures of one size.
int largest_difference(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_RGBA8888), y = b.convertToFormat(QImage::Format_RGBA8888);
  int most = 0;
  for (int row = 0; row < x.height(); ++row)
    for (int i = 0; i < x.width() * 4; ++i)
      most = std::max(most, std::abs(x.constScanLine(row)[i] - y.constScanLine(row)[i]));
  return most;
}

TEST_F(View, WordsTakeWhatAnInputMethodComposes) {
  EXPECT_FALSE(view->inputMethodQuery(Qt::ImEnabled).toBool());  // no words, no input method
  click("Text");
  press(on_canvas(-100, 0));
  release(on_canvas(-100, 0));
  ASSERT_TRUE(view->drawing().words);
  EXPECT_TRUE(view->testAttribute(Qt::WA_InputMethodEnabled));
  EXPECT_TRUE(view->inputMethodQuery(Qt::ImEnabled).toBool());
  QTest::keyClicks(view, "caf");
  const QImage typed = canvas()->grab().toImage();
  // The pre-edit shows in the words while composing...
  QInputMethodEvent preedit(QString::fromUtf8("\u00B4"), {{QInputMethodEvent::Cursor, 1, 1}});
  QApplication::sendEvent(view, &preedit);
  EXPECT_EQ(view->drawing().words->text, "caf\u00B4");
  canvas()->repaint();
  EXPECT_GT(largest_difference(typed, canvas()->grab().toImage()), 64);
  // ...and the committed text takes its place.
  QInputMethodEvent commit;
  commit.setCommitString(QString::fromUtf8("\u00E9"));
  QApplication::sendEvent(view, &commit);
  EXPECT_EQ(view->drawing().words->text, "caf\u00E9");
  QTest::keyClicks(view, "!");
  EXPECT_EQ(view->drawing().words->text, "caf\u00E9!");
  // A composition still open when the words are left is kept as typed.
  QInputMethodEvent open(QString::fromUtf8("\u304B"), {});
  QApplication::sendEvent(view, &open);
  press(on_canvas(100, 100));
  release(on_canvas(100, 100));
  ASSERT_EQ(view->drawing().strokes.size(), 1u);
  EXPECT_EQ(view->drawing().strokes[0].text, "caf\u00E9!\u304B");
  QInputMethodEvent next(QString::fromUtf8("x"), {});
  QApplication::sendEvent(view, &next);
  EXPECT_EQ(view->drawing().words->text, "x");
  click("Box");
  EXPECT_FALSE(view->testAttribute(Qt::WA_InputMethodEnabled));
  ASSERT_EQ(view->drawing().strokes.size(), 2u);
  EXPECT_EQ(view->drawing().strokes[1].text, "x");
}

TEST_F(View, AMovedTextStaysBetweenTheMarksBelowAndAbove) {
  click("Text");
  press(on_canvas(-60, -20));
  release(on_canvas(-60, -20));
  QTest::keyClicks(view, "Under");
  QTest::keyClick(view, Qt::Key_Return);
  click("Cover");
  drag(on_canvas(-40, -30), on_canvas(40, 30));  // a cover over the right of the words
  click("Text");
  const annotate::Point before = view->drawing().strokes[0].start;
  auto* canvas = view->findChild<annotate::Canvas*>("canvas");
  // Press on the words and move them; mid-move the frame is made of the
  // layers below and above the words, with the words between.
  press(on_canvas(-55, -12));
  QTest::mouseMove(view->windowHandle(), on_canvas(-45, -8));
  ASSERT_TRUE(view->drawing().moving);
  const QImage moving = canvas->grab().toImage();
  const int layers = canvas->layers();
  QTest::mouseMove(view->windowHandle(), on_canvas(-44, -8));
  QTest::mouseMove(view->windowHandle(), on_canvas(-45, -8));
  canvas->grab();
  EXPECT_EQ(canvas->layers(), layers);  // moving paints no layer again
  release(on_canvas(-45, -8));
  ASSERT_FALSE(view->drawing().moving);
  const QImage still = canvas->grab().toImage();
  EXPECT_LE(largest_difference(moving, still), 2);
  EXPECT_EQ(view->drawing().strokes[0].start, (annotate::Point{before.x + 10, before.y + 4}));
  // Painted over the cover, the words would differ where the cover hides them.
  view->drawing().strokes.push_back(view->drawing().strokes[0]);
  view->drawing().strokes.erase(view->drawing().strokes.begin());
  EXPECT_GT(largest_difference(canvas->grab().toImage(), still), 2);
}

// The picture's pixels where `image` (at `at`) holds exactly `colour`.
std::vector<QPoint> pixels_of(const QImage& image, QPoint at, QSize picture, QRgb colour) {
  std::vector<QPoint> out;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if ((image.pixel(at.x() + x, at.y() + y) & 0xFFFFFF) == (colour & 0xFFFFFF)) out.emplace_back(x, y);
  return out;
}

// The box of the picture pixels where `image` (at `at`) is far from grey.
QRect ink(const QImage& image, QPoint at, QSize picture) {
  QRect box;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      const QRgb p = image.pixel(at.x() + x, at.y() + y);
      if (std::abs(qRed(p) - qGreen(p)) > 40) box |= QRect(x, y, 1, 1);
    }
  return box;
}

TEST_F(View, MarksOnScreenFallOnThePixelsTheBurnPaints) {
  using annotate::Stroke;
  const Stroke cover{.text = {},
                     .start = {40, 30},
                     .end = {120, 90},
                     .font = annotate::Font::Sans,
                     .colour = 0x5B9CF8,
                     .width = 3,
                     .kind = Tool::Cover};
  const Stroke box{.text = {},
                   .start = {200, 150},
                   .end = {330, 260},
                   .font = annotate::Font::Sans,
                   .colour = 0xE5484D,
                   .width = 3,
                   .kind = Tool::Box};
  view->drawing().strokes = {cover, box};
  const QImage burnt = annotate::burn(view->drawing().picture, view->drawing().strokes).picture;
  const QSize picture(400, 300);
  // Even and odd free space across and down, at scale 1.
  for (const QSize window : {QSize(800, 600), QSize(801, 601)}) {
    view->resize(window);
    QApplication::processEvents();
    view->render();
    ASSERT_TRUE(settle());
    const annotate::Canvas::Fit fit = canvas()->fit();
    ASSERT_EQ(fit.scale, 1.0f);
    EXPECT_EQ(fit.offset, fit.offset.toPoint()) << fit.offset.x() << "," << fit.offset.y();
    const QPoint at = fit.offset.toPoint();
    const QImage screen = canvas()->grab().toImage();
    const auto burnt_cover = pixels_of(burnt, {0, 0}, picture, 0x5B9CF8);
    EXPECT_EQ(burnt_cover.size(), 80u * 60u);
    EXPECT_EQ(pixels_of(screen, at, picture, 0x5B9CF8), burnt_cover) << window.width();
    const QRect on_screen = ink(screen, at, picture), in_burn = ink(burnt, {0, 0}, picture);
    EXPECT_LE((on_screen.topLeft() - in_burn.topLeft()).manhattanLength(), 1) << window.width();
    EXPECT_LE((on_screen.bottomRight() - in_burn.bottomRight()).manhattanLength(), 1) << window.width();
    // A press lands on the picture pixel it is drawn over.
    const QPoint on_window = canvas()->mapTo(view, at + QPoint(40, 30));
    EXPECT_EQ(view->drawing().pixel_at({float(on_window.x()), float(on_window.y())}), (annotate::Point{40, 30}));
  }
}

// The window opens with room for the picture at 1:1 when the display has it:
// the size rule counts what the window really draws around the canvas.
TEST(WindowSize, APictureThatFitsOpensAtFullSize) {
  for (const QSize picture : {QSize(1200, 800), QSize(900, 700)}) {
    QImage image(picture, QImage::Format_RGBA8888);
    image.fill(Qt::darkGray);
    DrawingView view(Drawing::made_for(4, image, "Files", "home"));
    view.setAttribute(Qt::WA_DeleteOnClose, false);
    const std::pair display{2560, 1440};
    const int width = annotate::window_size(picture.width(), picture.height(), display).width;
    const annotate::WindowSize size =
        annotate::window_size(picture.width(), picture.height(), display, view.chrome_height(width));
    view.resize(size.width, size.height);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QApplication::processEvents();
    auto* canvas = view.findChild<annotate::Canvas*>("canvas");
    EXPECT_EQ(canvas->size(), picture);
    EXPECT_EQ(canvas->fit().scale, 1.0f);
  }
}

TEST_F(View, CaptionAndCanvasFollowTheDrawing) {
  auto caption = [&] { return find("caption")->property("text").toString().toStdString(); };
  EXPECT_EQ(caption(), "The capture you drew on is kept as it was. This saves a new one.");
  click("Cover");
  press(on_canvas(0, 0));
  EXPECT_EQ(caption(), "The capture you drew on is kept as it was, so what you covered is still in that one.");
  release(on_canvas(0, 0));

  // The picture is fitted once per canvas size, not once per frame.
  auto* canvas = view->findChild<annotate::Canvas*>("canvas");
  ASSERT_TRUE(canvas);
  for (int i = 0; i < 3; ++i) canvas->repaint();
  const int once = canvas->scalings();
  EXPECT_GE(once, 1);
  const QSize size = canvas->size();
  // While a shape is dragged, the picture and the committed marks are not painted again.
  canvas->repaint();
  const int layers = canvas->layers();
  press(on_canvas(-30, -30));
  for (int i = 0; i < 5; ++i) {
    QTest::mouseMove(view->windowHandle(), on_canvas(i * 10, i * 8));
    canvas->repaint();
  }
  EXPECT_EQ(canvas->layers(), layers);
  release(on_canvas(40, 32));
  canvas->repaint();
  EXPECT_EQ(canvas->layers(), layers + 1);  // the new mark joins the layer
  EXPECT_EQ(canvas->size(), size);
  EXPECT_EQ(canvas->scalings(), once);
  view->resize(700, 400);  // too low for the picture at full size
  QApplication::processEvents();
  canvas->repaint();
  // The last picture is stretched at once; the smooth one follows.
  EXPECT_FALSE(canvas->settled());
  EXPECT_EQ(canvas->scalings(), once);
  ASSERT_TRUE(settle());
  EXPECT_EQ(canvas->scalings(), once + 1);

  view->drawing().escape_armed = true;
  view->render();
  EXPECT_EQ(caption(), "Escape again to throw this away.");
}

}  // namespace

namespace {

TEST(WindowSize, FitsThePictureWithinTheDisplay) {
  struct Case {
    int w, h;
    std::optional<std::pair<int, int>> display;
    annotate::WindowSize want;
  };
  const Case cases[] = {
      {100, 50, std::pair{1920, 1080}, {620, 460}},
      {400, 300, std::pair{1920, 1080}, {620, 460}},
      {1200, 800, std::pair{2560, 1440}, {1228, 896}},
      {1200, 800, std::pair{1280, 800}, {1140, 660}},  // the display less 140
      {1920, 1080, std::pair{1920, 1080}, {1780, 940}},
      {3840, 2160, std::pair{700, 500}, {620, 460}},  // never below the minimum
      {1200, 800, std::nullopt, {1228, 896}},
      {10, 10, std::nullopt, {620, 460}},
  };
  for (const Case& c : cases) EXPECT_EQ(annotate::window_size(c.w, c.h, c.display), c.want) << c.w << "x" << c.h;
}

// The canvas of `view` shown at 800 x 600, once its fitted picture is there.
annotate::Canvas* settled_canvas(DrawingView& view) {
  view.setAttribute(Qt::WA_DeleteOnClose, false);  // it lives on the stack
  view.resize(800, 600);
  view.show();
  if (!QTest::qWaitForWindowExposed(&view)) return nullptr;
  auto* canvas = view.findChild<annotate::Canvas*>("canvas");
  for (int i = 0; i < 1000 && !canvas->settled(); ++i) QTest::qWait(10);
  return canvas->settled() ? canvas : nullptr;
}

bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 1 && std::abs(a.green() - b.green()) <= 1 && std::abs(a.blue() - b.blue()) <= 1;
}

// `colour` blended over an opaque `backdrop`.
QColor over(QColor colour, QColor backdrop) {
  const double a = colour.alpha() / 255.0;
  return QColor(int(std::lround(colour.red() * a + backdrop.red() * (1 - a))),
                int(std::lround(colour.green() * a + backdrop.green() * (1 - a))),
                int(std::lround(colour.blue() * a + backdrop.blue() * (1 - a))));
}

TEST(CanvasPicture, ShowsEveryPictureFormatInItsOwnColours) {
  // The fit reads opaque pictures in place in a layout without alpha, and
  // the canvas paints its rounded corners over the window's background.
  struct Case {
    const char* name;
    QImage::Format format;
    int alpha;
  } cases[] = {{"RGBA", QImage::Format_RGBA8888, 255},
               {"ARGB", QImage::Format_ARGB32, 255},
               {"RGB", QImage::Format_RGB32, 255},
               {"RGBA half", QImage::Format_RGBA8888, 128},
               {"ARGB half", QImage::Format_ARGB32, 128}};
  const QColor backdrop = theme::opaque(theme::Opaque::PictureBackdrop);
  for (const Case& c : cases) {
    const QColor colour(0x33, 0x66, 0xCC, c.alpha);
    QImage picture(400, 300, c.format);
    picture.fill(colour);
    DrawingView view(Drawing::made_for(3, picture, "Files", "home"));
    annotate::Canvas* canvas = settled_canvas(view);
    ASSERT_TRUE(canvas) << c.name;
    const QImage shown = canvas->grab().toImage();
    EXPECT_TRUE(near(shown.pixelColor(shown.width() / 2, shown.height() / 2), over(colour, backdrop)))
        << c.name << " " << shown.pixelColor(shown.width() / 2, shown.height() / 2).name().toStdString();
    // The picture is narrower than the canvas: backdrop on the left, the
    // window's background outside the rounded corner.
    EXPECT_TRUE(near(shown.pixelColor(2, shown.height() / 2), backdrop)) << c.name;
    EXPECT_TRUE(near(shown.pixelColor(0, 0), theme::opaque(theme::Opaque::WindowBackground))) << c.name;
  }
}

TEST(CanvasPicture, ABigPictureWithAlphaIsFittedInItsOwnColours) {
  // Over 128 MiB decoded, with alpha: fitted a band of rows at a time.
  const QColor top(0x33, 0x66, 0xCC, 128), bottom(0xCC, 0x66, 0x33, 255);
  QImage picture(6000, 5600, QImage::Format_ARGB32);
  for (int y = 0; y < picture.height(); ++y) {
    const QRgb pixel = (y < 2800 ? top : bottom).rgba();
    auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
    std::fill(row, row + picture.width(), pixel);
  }
  DrawingView view(Drawing::made_for(3, picture, "Files", "home"));
  annotate::Canvas* canvas = settled_canvas(view);
  ASSERT_TRUE(canvas);
  const QImage shown = canvas->grab().toImage();
  const annotate::Canvas::Fit fit = canvas->fit();
  const double height = 5600 * fit.scale, middle = fit.offset.y() + height / 2;
  const int x = shown.width() / 2;
  const QColor backdrop = theme::opaque(theme::Opaque::PictureBackdrop);
  for (int y = int(fit.offset.y()) + 2; y < int(fit.offset.y() + height) - 2; ++y) {
    if (std::abs(y - middle) <= 1.5) continue;  // the row the halves meet in
    const QColor want = over(y < middle ? top : bottom, backdrop);
    ASSERT_TRUE(near(shown.pixelColor(x, y), want))
        << "row " << y << ": " << shown.pixelColor(x, y).name().toStdString() << " for " << want.name().toStdString();
  }
}

TEST(DrawingWindow, ShowsWithItsPictureFitted) {
  QImage picture(1600, 1000, QImage::Format_ARGB32);
  picture.fill(QColor(0x33, 0x66, 0xCC));
  history::Entry entry;
  entry.id = 77;
  QElapsedTimer since;
  since.start();
  annotate::show(77, entry, picture);
  auto view = [] {
    auto& windows = annotate::open_windows();
    auto it = windows.find(77);
    return it != windows.end() && it->second ? it->second->data() : nullptr;
  };
  ASSERT_TRUE(view());
  EXPECT_FALSE(view()->isVisible());  // not before its picture is there
  for (int i = 0; i < 1000 && !view()->isVisible(); ++i) QTest::qWait(2);
  ASSERT_TRUE(view()->isVisible());
  // Shown with the picture, or, for a fit that takes long, at the latest
  // after a moment without it.
  auto* canvas = view()->findChild<annotate::Canvas*>("canvas");
  EXPECT_TRUE(canvas->settled() || since.elapsed() >= 150);
  view()->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(view());
}

}  // namespace
