// The main window on the offscreen platform: one window, its size, its tabs,
// fresh pages after a close.
#include "windows/main_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include "kit/kit.h"
#include "kit/text_input.h"
#include "library/history.h"
#include "support/temp_home.h"
#include "windows/history_page.h"

namespace {

using main_window::Page;
using testing_support::pump_until;

void settle() {
  pump_until([] { return false; }, std::chrono::milliseconds(120));
}

class MainWindowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (auto* w = main_window::open_window()) delete w;
  }
  testing_support::TempHome home;
};

TEST(MainWindowSize, FromThePrimaryDisplay) {
  struct Case {
    std::optional<QSize> display;
    QSize want;
  };
  for (const Case& c : {Case{QSize(1440, 900), QSize(1180, 780)}, Case{QSize(1280, 800), QSize(1180, 704)},
                        Case{QSize(800, 600), QSize(704, 504)}, Case{std::nullopt, QSize(1180, 780)}})
    EXPECT_EQ(main_window::imp::window_size(c.display), c.want);
}

TEST_F(MainWindowTest, OneWindowTabsAndFreshPagesAfterClose) {
  main_window::show(std::nullopt, std::nullopt);
  auto* w = main_window::open_window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->page(), Page::History);
  EXPECT_EQ(w->windowTitle(), "Quarlox");
  EXPECT_EQ(w->minimumSize(), QSize(720, 460));
  EXPECT_EQ(
      w->size(),
      main_window::imp::window_size(QGuiApplication::primaryScreen()->geometry().size()).expandedTo(QSize(720, 460)));
  EXPECT_TRUE(w->isVisible());
  // Again: the same window, on the page it shows; then Settings by its tab.
  main_window::show(std::nullopt, std::nullopt);
  EXPECT_EQ(main_window::open_window(), w);
  auto* tab = w->findChild<kit::Pill*>("tab-settings");
  QTest::mouseClick(tab, Qt::LeftButton, {}, tab->rect().center());
  EXPECT_EQ(w->page(), Page::Settings);
  EXPECT_TRUE(tab->selected());
  EXPECT_FALSE(w->history()->isVisible());
  main_window::show(Page::History, std::nullopt);
  EXPECT_EQ(w->page(), Page::History);
  settle();
  w->history()->search()->set_text("something");
  settle();
  // Closed, it is gone; the next show builds a fresh one with fresh filters.
  w->close();
  settle();
  EXPECT_FALSE(main_window::open_window());
  main_window::show(Page::Settings, std::nullopt);
  auto* again = main_window::open_window();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->page(), Page::Settings);
  EXPECT_TRUE(again->history()->state().filter.words.empty());
}

}  // namespace
