// Both corner-card windows made once for the test program and put away
// around each test, with a hand-moved clock and the glass off.
#pragma once
#include <QImage>
#include <gtest/gtest.h>

#include "app/main_loop.h"
#include "capture/overlay.h"
#include "cards/card_clock.h"
#include "cards/preview.h"
#include "cards/toast.h"
#include "services/settings.h"
#include "support/temp_home.h"

namespace testing_support {

class CardsTest : public ::testing::Test {
 protected:
  CardsTest() {
    if (!toast::state().window) toast::warm_up();
    if (!preview::state().window) preview::warm_up();
    settings::global().quiet().glass = settings::Glass::Off;
    kit::MOTION = true;
    reset();
  }
  ~CardsTest() override {
    reset();
    app_main::install_hooks();  // tests may have put their own hooks in
  }
  static void reset() {
    overlay::session().active = false;
    corner::hide_now(toast::state());
    corner::hide_now(preview::state());
    toast::state().held.reset();
    toast::state().offset = 0;
    preview::state().offset = 0;
    CardClock::settle();
  }
  static QImage picture(int w = 40, int h = 30, QColor colour = Qt::white) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
  }
  std::string log() const { return home.read("quarlox.log"); }

  TempHome home;
  CardClock clock;
};

}  // namespace testing_support
