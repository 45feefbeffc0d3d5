/*
 * Drives the start of a capture through the one global session: a second press while overlays are
 * still coming up, a refused screen permission, a freeze that fails, and the reuse of overlay
 * windows. Results are read from the session's state and from the log in a temporary home. Since
 * session, toast state and environment outlive a test, each test puts back what it changed.
 */
#include <QCoreApplication>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "services/settings.h"
#include "base/fs.h"
#include "capture/output.h"
#include "capture/freeze.h"
#include "capture/overlay.h"
#include "cards/toast.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;

// Works from a destructor so that the session is cleared even when an ASSERT leaves the test
// early.
struct SessionReset {
  ~SessionReset() { overlay::session() = {}; }
};

// Gives the session 300 ms of event handling to end; a case that expects it to stay active waits
// the full time.
bool settled_inactive() {
  return testing_support::pump_until([] { return !overlay::session().active; }, 300ms);
}

TEST(Begin, ASecondPressWaitsTwoSecondsForOverlaysThatAreNotVisibleYet) {
  SessionReset reset;
  struct Case {
    std::optional<std::chrono::milliseconds> started_ago;  // none: the overlays are visible
    bool ends;
  };
  // The age counts at the press: the 1999 ms case passes two seconds while events are pumped, yet
  // must stay active.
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
  // Restored before the checks, so a failing one cannot leave the replacement in place.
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
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string old = display ? display : "";
  setenv("DISPLAY", ":65000", 1);
  toast::state().held = toast_kind::Toast::plain(toast_kind::Kind::AllPasted);
  overlay::begin();
  if (display) setenv("DISPLAY", old.c_str(), 1);
  else unsetenv("DISPLAY");
  EXPECT_FALSE(overlay::session().active);
  EXPECT_FALSE(toast::state().held);
  const std::string log = home.read("quarlox.log");
  EXPECT_NE(log.find("capture failed: listing monitors: "), std::string::npos) << log;
  // Both toasts must appear, the held one first; the log positions give the order.
  const size_t held = log.find("toast AllPasted"), failed = log.find("toast CaptureFailed");
  ASSERT_NE(held, std::string::npos);
  ASSERT_NE(failed, std::string::npos);
  EXPECT_LT(held, failed);
}

TEST(EnsureOverlays, ReusesWindowsForTheSameMonitorsAndRebuildsOtherwise) {
  testing_support::TempHome home;
  SessionReset reset;
  const targets::Monitor here{0, 0, 800, 600, 1};  // the offscreen platform's one screen
  overlay::ensure_overlays({here});
  auto& s = overlay::session();
  ASSERT_EQ(s.windows.size(), 1u);
  // A QPointer turns null when its widget is deleted, which the last check relies on.
  QPointer<overlay::Overlay> first = s.windows[0].first;
  EXPECT_EQ(first->windowTitle(), "Quarlox overlay");
  EXPECT_FALSE(first->isVisible());

  overlay::ensure_overlays({here});
  ASSERT_EQ(s.windows.size(), 1u);
  EXPECT_EQ(s.windows[0].first, first) << "same monitors: no new window";

  // A monitor no screen of Qt's starts at gets no window.
  overlay::ensure_overlays({here, {5000, 0, 800, 600, 1}});
  ASSERT_EQ(s.windows.size(), 1u);
  // The list of monitors changed, so even the window for the unchanged monitor is made anew.
  EXPECT_NE(s.windows[0].first, first);
  EXPECT_NE(home.read("quarlox.log").find("no display at 5000,0"), std::string::npos);
  // Deferred deletes wait for an event loop, which does not run here, so they are delivered by
  // hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull()) << "the old window is closed";
  // The session's list does not own the windows, so they are deleted before the reset forgets
  // them.
  for (auto& [w, m] : s.windows) delete w.data();
}

}  // namespace
