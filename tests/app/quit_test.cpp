// Quitting with a paste queue running hands its current picture over to the
// clipboard as ordinary data before the app quits, on every quit path.
#include <QAction>
#include <QBuffer>
#include <QImage>
#include <QMenu>
#include <gtest/gtest.h>

#include "app/main_loop.h"
#include "app/tray.h"
#include "app/update.h"
#include "capture/paste_queue.h"
#include "support/paste_board.h"
#include "support/temp_home.h"

namespace {

class QuitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_tray_ = tray::testing::setup();
    saved_update_ = update::testing::setup();
    QImage img(8, 8, QImage::Format_RGBA8888);
    img.fill(Qt::magenta);
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    home.write("one.png", png.toStdString());
    // What the clipboard and the quit saw, in order.
    board.on_put = [this](QMimeData* item) {
      if (!paste_queue::testing::is_queue_item(item))
        steps.push_back("handed over " + item->data("image/png").toStdString());
    };
    tray::testing::setup().quit = [this] { steps.push_back("quit"); };
    update::testing::setup().quit = [this] { steps.push_back("quit"); };
    update::testing::setup().start_copy = [](const std::filesystem::path&) -> base::Result<pid_t> {
      return pid_t(4242);
    };
  }
  void TearDown() override {
    tray::remove();
    tray::testing::setup() = saved_tray_;
    update::testing::setup() = saved_update_;
  }

  testing_support::TempHome home;
  testing_support::PasteBoard board;
  QByteArray png;
  std::vector<std::string> steps;
  tray::testing::Setup saved_tray_;
  update::testing::Setup saved_update_;
};

TEST_F(QuitTest, EveryQuitPathStopsThePasteQueueFirst) {
  const std::vector<std::pair<const char*, std::function<void()>>> paths = {
      {"tray",
       [] {
         tray::install();
         tray::testing::handle()->menu->findChild<QAction*>("tray-quit")->trigger();
       }},
      {"update", [] { update::handle(update::Event::installed("/apps/Quarlox.app")); }},
      // A signal or the session's end reaches the queue only through the handler
      // that runs as the application quits.
      {"system",
       [this] {
         app_main::imp::quit_handler();
         steps.push_back("quit");
       }},
  };
  for (const auto& [name, quit] : paths) {
    steps.clear();
    ASSERT_TRUE(paste_queue::copy({home.path() / "one.png"}));
    quit();
    testing_support::pump_until([&] { return !steps.empty() && steps.back() == "quit"; });
    EXPECT_EQ(steps, (std::vector<std::string>{"handed over " + png.toStdString(), "quit"})) << name;
    EXPECT_FALSE(paste_queue::testing::running()) << name;
    EXPECT_EQ(board.paste(), png) << name;
  }
}

}  // namespace
