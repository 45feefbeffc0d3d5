// The tray item: its menu, tooltip, emblem tint and the actions it runs.
#include "app/tray.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <atomic>
#include <gtest/gtest.h>

#include "app/update.h"
#include "support/temp_home.h"
#include "windows/main_window.h"

namespace {

// How often the check's thread asked the (fake) feed.
std::atomic<int> feed_asked{0};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = tray::testing::setup();
    saved_update_ = update::testing::setup();
    tray::testing::setup().panel_is_light = [this] {
      ++asked;
      return light;
    };
    tray::testing::setup().quit = [this] { ++quits; };
    // "Check for updates" must not reach out to the real feed.
    feed_asked = 0;
    update::testing::setup().fetch = [](const update::Client&, const std::string&,
                                        size_t) -> base::Result<update::Answer> {
      ++feed_asked;
      return base::fail("offline");
    };
  }
  void TearDown() override {
    tray::remove();
    // The item's action channel closes on the event loop: not in the next test.
    EXPECT_TRUE(testing_support::pump_until([] { return tray::imp::action_channels() == 0; }));
    tray::testing::setup() = saved_;
    update::testing::setup() = saved_update_;
  }
  QMenu* menu() const { return tray::testing::handle()->menu.get(); }
  QAction* entry(const char* id) const { return menu()->findChild<QAction*>(id); }
  size_t log_count(const std::string& text) const {
    const std::string all = home.read("quarlox.log");
    size_t n = 0;
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }
  void settle() {
    testing_support::pump_until([] { return false; }, std::chrono::milliseconds(50));
  }

  testing_support::TempHome home;
  bool light = true;
  int asked = 0;
  int quits = 0;
  tray::testing::Setup saved_;
  update::testing::Setup saved_update_;
};

TEST_F(TrayTest, NothingHappensWithoutAnItem) {
  tray::set_tooltip("Quarlox: Ctrl+Alt+W");
  tray::match_taskbar();
  tray::remove();
  EXPECT_FALSE(tray::testing::handle());
  EXPECT_EQ(asked, 1);  // the look is asked for even without an item
}

TEST_F(TrayTest, MenuEntriesTooltipAndRemovingTwice) {
  tray::install();
  ASSERT_TRUE(tray::testing::handle());
  const auto& h = *tray::testing::handle();
  EXPECT_EQ(h.item->toolTip(), "Quarlox");
  EXPECT_FALSE(h.item->icon().isNull());
  EXPECT_TRUE(h.light);
  QStringList texts;
  for (QAction* a : menu()->actions()) {
    texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_TRUE(a->isEnabled());
    EXPECT_TRUE(a->shortcut().isEmpty());
  }
  EXPECT_EQ(texts, (QStringList{"History", "Settings", "Check for updates", "-", "Quit Quarlox"}));
  tray::set_tooltip("Quarlox: Ctrl+Alt+W");
  EXPECT_EQ(h.item->toolTip(), "Quarlox: Ctrl+Alt+W");
  tray::remove();
  EXPECT_FALSE(tray::testing::handle());
  tray::remove();
  tray::set_tooltip("after");
  EXPECT_FALSE(tray::testing::handle());
}

TEST_F(TrayTest, EmblemTintFollowsThePanelAndRedrawsOnlyOnAChange) {
  for (bool is_light : {true, false}) {
    const QImage img = tray::imp::emblem(is_light);
    ASSERT_EQ(img.size(), QSize(36, 36));
    const uint8_t* tint = is_light ? tray::LIGHT_TINT : tray::DARK_TINT;
    int opaque = 0;
    for (int y = 0; y < 36; ++y)
      for (int x = 0; x < 36; ++x) {
        const QColor c = img.pixelColor(x, y);
        if (c.alpha() != 255) continue;
        ++opaque;
        EXPECT_EQ(c, QColor(tint[0], tint[1], tint[2])) << x << "," << y;
      }
    EXPECT_GT(opaque, 200);
  }
  tray::install();
  const qint64 first = tray::testing::handle()->item->icon().cacheKey();
  tray::match_taskbar();  // same look: nothing is redrawn
  EXPECT_EQ(tray::testing::handle()->item->icon().cacheKey(), first);
  light = false;
  tray::match_taskbar();
  EXPECT_FALSE(tray::testing::handle()->light);
  const qint64 dark = tray::testing::handle()->item->icon().cacheKey();
  EXPECT_NE(dark, first);
  tray::match_taskbar();
  EXPECT_EQ(tray::testing::handle()->item->icon().cacheKey(), dark);
}

TEST_F(TrayTest, ClicksAndEntriesDoTheirJobs) {
  tray::install();
  QSystemTrayIcon* item = tray::testing::handle()->item.get();
  item->activated(QSystemTrayIcon::Context);
  item->activated(QSystemTrayIcon::DoubleClick);
  item->activated(QSystemTrayIcon::MiddleClick);
  settle();
  EXPECT_FALSE(main_window::open_window());
  // A left click opens the main window on History; its entries switch it.
  item->activated(QSystemTrayIcon::Trigger);
  settle();
  main_window::MainView* window = main_window::open_window();
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->page(), main_window::Page::History);
  entry("tray-settings")->trigger();
  settle();
  EXPECT_EQ(window->page(), main_window::Page::Settings);
  entry("tray-history")->trigger();
  settle();
  EXPECT_EQ(main_window::open_window(), window);
  EXPECT_EQ(window->page(), main_window::Page::History);
  entry("tray-check-for-updates")->trigger();
  settle();
  EXPECT_NE(home.read("quarlox.log").find("checking for an update, asked from the tray"), std::string::npos);
  delete window;
  EXPECT_EQ(quits, 0);
  // The check's thread is done with the set-up before the test puts it back.
  ASSERT_TRUE(testing_support::pump_until([] { return feed_asked > 0; }));
  settle();
}

TEST_F(TrayTest, QuitRemovesTheItemQuitsAndDropsWhatFollows) {
  tray::install();
  entry("tray-quit")->trigger();
  entry("tray-history")->trigger();  // already queued behind Quit
  settle();
  EXPECT_EQ(log_count("quit from the tray menu"), 1u);
  EXPECT_FALSE(main_window::open_window());
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(tray::testing::handle());
}

}  // namespace

namespace {

TEST_F(TrayTest, RemovingTheItemClosesItsActionChannel) {
  tray::install();
  EXPECT_EQ(tray::imp::action_channels(), 1);
  tray::remove();
  EXPECT_TRUE(testing_support::pump_until([] { return tray::imp::action_channels() == 0; }));
  // Also when the item went through its own Quit.
  tray::install();
  entry("tray-quit")->trigger();
  EXPECT_TRUE(testing_support::pump_until([] { return tray::imp::action_channels() == 0; }));
}

}  // namespace

// The box of the pixels an image covers at all: (x, y, width, height).
static QRect covered(const QImage& img) {
  QRect box;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (qAlpha(img.pixel(x, y)) > 0) box |= QRect(x, y, 1, 1);
  return box;
}

// Painted into the slot the tray host gives, at any scale, the emblem is the
// one drawn at the slot's pixel size: whole and in the middle of the slot.
TEST(TrayEmblem, WholeAndCentredInTheSlotAtEveryScale) {
  struct Case {
    int width, height;  // the slot in pixels
    qreal scale;
  } cases[] = {{22, 22, 1}, {24, 24, 1}, {44, 22, 2}, {22, 44, 2}, {24, 24, 2}, {36, 36, 2}, {48, 32, 1}, {72, 72, 3}};
  for (const Case& c : cases) {
    QImage slot(c.width, c.height, QImage::Format_ARGB32_Premultiplied);
    slot.fill(Qt::transparent);
    slot.setDevicePixelRatio(c.scale);
    {
      QPainter p(&slot);
      tray::imp::icon_for(true).paint(&p, QRect(0, 0, qRound(c.width / c.scale), qRound(c.height / c.scale)));
    }
    const int side = std::min(c.width, c.height);
    const QImage alone = tray::imp::emblem(true, static_cast<uint32_t>(side));
    const QRect own = covered(alone);
    const QPoint at((c.width - side) / 2, (c.height - side) / 2);
    EXPECT_EQ(covered(slot), own.translated(at)) << c.width << "x" << c.height << " at " << c.scale;
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        ASSERT_EQ(qAlpha(slot.pixel(at.x() + x, at.y() + y)), qAlpha(alone.pixel(x, y)))
            << c.width << "x" << c.height << " at " << c.scale << ", pixel " << x << "," << y;
  }
}
