#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "app/settings.h"
#include "base/fs.h"
#include "capture/output.h"
#include "capture/overlay.h"
#include "capture/toast.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;

struct SessionReset {
  ~SessionReset() { overlay::session() = {}; }
};

bool settled_inactive() {
  return testing_support::pump_until([] { return !overlay::session().active; }, 300ms);
}

TEST(Begin, ASecondPressWaitsTwoSecondsForOverlaysThatAreNotVisibleYet) {
  SessionReset reset;
  struct Case {
    std::optional<std::chrono::milliseconds> started_ago;  // none: the overlays are visible
    bool ends;
  };
  for (const Case c : {Case{1500ms, false}, Case{1999ms, false}, Case{2500ms, true}, Case{std::nullopt, true}}) {
    auto& s = overlay::session();
    s.active = true;
    s.started.reset();
    if (c.started_ago) s.started = overlay::Clock::now() - *c.started_ago;
    overlay::begin();
    EXPECT_EQ(settled_inactive(), c.ends) << (c.started_ago ? c.started_ago->count() : -1);
  }
}

TEST(Begin, WithoutScreenAccessNoSessionStarts) {
  testing_support::TempHome home;
  SessionReset reset;
  auto saved = overlay::imp::screen_access;
  overlay::imp::screen_access = [] { return false; };
  overlay::begin();
  overlay::imp::screen_access = saved;
  EXPECT_FALSE(overlay::session().active);
  const std::string log = home.read("quarlox.log");
  EXPECT_NE(log.find("no Screen Recording permission, so no capture; opening its settings"), std::string::npos);
  EXPECT_NE(log.find("toast NoScreenAccess"), std::string::npos);
}

TEST(Begin, AFailedFreezeShowsTheHeldToastAndCaptureFailed) {
  testing_support::TempHome home;
  SessionReset reset;
  // No X display to read: listing the monitors fails.
  const char* display = std::getenv("DISPLAY");
  const std::string old = display ? display : "";
  setenv("DISPLAY", ":65000", 1);
  toast::state().held = toast::Toast::plain(toast::Kind::AllPasted);
  overlay::begin();
  if (display) setenv("DISPLAY", old.c_str(), 1);
  else unsetenv("DISPLAY");
  EXPECT_FALSE(overlay::session().active);
  EXPECT_FALSE(toast::state().held);
  const std::string log = home.read("quarlox.log");
  EXPECT_NE(log.find("capture failed: listing monitors: "), std::string::npos) << log;
  const size_t held = log.find("toast AllPasted"), failed = log.find("toast CaptureFailed");
  ASSERT_NE(held, std::string::npos);
  ASSERT_NE(failed, std::string::npos);
  EXPECT_LT(held, failed);
}

}  // namespace
