// The History page's picture pane and the pictures it holds: at the size it
// shows them, in full at actual pixels, and one copy with the drawing window.
#include "windows/picture_pane.h"

#include <QTest>
#include <gtest/gtest.h>

#include "annotate/annotate.h"
#include "annotate/view.h"
#include "kit/kit.h"
#include "library/history.h"
#include "support/temp_home.h"
#include "windows/history_page.h"

namespace {

using testing_support::pump_until;

constexpr uint64_t ID = 1'700'000'060'000;
constexpr int W = 2400, H = 1600;

class PicturePaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::MOTION = false;
    saved_ = history::global().get();
    // One-pixel black and white squares: any shrinking turns them grey.
    QImage picture(W, H, QImage::Format_RGB32);
    for (int y = 0; y < H; ++y) {
      auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
      for (int x = 0; x < W; ++x) row[x] = (x + y) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
    }
    file = home.path() / "checks.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(file.string())));
    history::History h;
    history::Entry e;
    e.id = ID;
    e.path = file;
    e.width = W;
    e.height = H;
    h.entries.push_back(e);
    h.generation = 1;
    history::global().set(std::move(h));
  }
  void TearDown() override {
    for (auto& [id, view] : annotate::open_windows())
      if (view && *view) delete view->data();
    annotate::open_windows().clear();
    delete window;
    history::global().set(saved_);
    kit::MOTION = true;
  }
  void open() {
    window = new QWidget();
    window->resize(1180, 780);
    page = history_page::HistoryPage::new_(ID, window, window);
    page->setGeometry(0, 36, 1180, 744);
    window->show();
    ASSERT_TRUE(pump_until([&] { return pane()->shows_picture(); }, std::chrono::seconds(20)));
  }
  picture_pane::Pane* pane() const { return page->pane(); }
  void zoom_to_actual_pixels() {
    QWidget* reset = window->findChild<QWidget*>("zoom-reset");
    ASSERT_TRUE(reset && reset->isVisible());
    QTest::mouseClick(reset, Qt::LeftButton, {}, reset->rect().center());
    ASSERT_TRUE(pump_until(
        [&] {
          return reset->property("text").toString() == QStringLiteral("100%") &&
                 pane()->picture().size() == QSize(W, H);
        },
        std::chrono::seconds(20)));
  }
  annotate::DrawingView* open_drawing() {
    annotate::open(ID);
    annotate::DrawingView* view = nullptr;
    pump_until(
        [&] {
          auto it = annotate::open_windows().find(ID);
          view = it != annotate::open_windows().end() && it->second && *it->second ? it->second->data() : nullptr;
          return view != nullptr;
        },
        std::chrono::seconds(20));
    return view;
  }
  // Whether the picture holds the squares as they were drawn.
  static bool real_pixels(const QImage& picture) {
    if (picture.size() != QSize(W, H)) return false;
    for (QPoint p : {QPoint(0, 0), QPoint(1, 0), QPoint(W / 2, H / 2), QPoint(W / 2 + 1, H / 2), QPoint(W - 1, H - 1)})
      if (qGray(picture.pixel(p)) != ((p.x() + p.y()) % 2 ? 255 : 0)) return false;
    return true;
  }

  testing_support::TempHome home;
  history::History saved_;
  std::filesystem::path file;
  QWidget* window = nullptr;
  history_page::HistoryPage* page = nullptr;
};

// Fitted, the pane holds the picture at the size it shows it (within one
// halving of it), not the capture's own size; at 100% it holds and paints
// the capture's own pixels.
TEST_F(PicturePaneTest, ThePaneHoldsWhatItShowsAndActualPixelsAt100Percent) {
  open();
  const double ratio = pane()->devicePixelRatioF();
  const QImage fitted = pane()->picture();
  EXPECT_LE(fitted.width(), 2 * pane()->width() * ratio);
  EXPECT_LE(fitted.height(), 2 * pane()->height() * ratio);
  EXPECT_GE(fitted.width(), pane()->picture_rect().width() * ratio);
  EXPECT_FALSE(real_pixels(fitted));

  zoom_to_actual_pixels();
  EXPECT_TRUE(real_pixels(pane()->picture()));
  // On screen: neighbouring pixels in the middle of the pane are black and white.
  ASSERT_TRUE(pump_until([&] { return pane()->shows_picture(); }));
  const QImage shown = pane()->grab().toImage();
  const QPoint mid(shown.width() / 2, shown.height() / 2);
  EXPECT_GT(std::abs(qGray(shown.pixel(mid)) - qGray(shown.pixel(mid + QPoint(1, 0)))), 200);

  // Back to fitted: the full copy is let go.
  QWidget* reset = window->findChild<QWidget*>("zoom-reset");
  QTest::mouseClick(reset, Qt::LeftButton, {}, reset->rect().center());
  ASSERT_TRUE(pump_until([&] { return pane()->picture().size() != QSize(W, H); }, std::chrono::seconds(20)));
  EXPECT_LE(pane()->picture().width(), 2 * pane()->width() * ratio);
}

// The drawing window and the pane at full size hold one decoded copy,
// whichever of them decoded it first.
TEST_F(PicturePaneTest, TheDrawingWindowAndThePaneShareOneDecodedCopy) {
  for (bool drawing_first : {false, true}) {
    SCOPED_TRACE(drawing_first ? "drawing window first" : "pane first");
    annotate::DrawingView* view = nullptr;
    if (drawing_first) {
      ASSERT_TRUE(view = open_drawing());
    }
    open();
    zoom_to_actual_pixels();
    if (!drawing_first) {
      ASSERT_TRUE(view = open_drawing());
    }
    EXPECT_EQ(view->drawing().picture.constBits(), pane()->picture().constBits());
    EXPECT_TRUE(real_pixels(view->drawing().picture));
    TearDown();
    window = nullptr;
    SetUp();
  }
}

}  // namespace
