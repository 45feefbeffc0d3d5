#include <gtest/gtest.h>

#include "capture/overlay.h"
#include "cards/toast.h"
#include "support/temp_home.h"

using toast::Kind;
using toast::Toast;

namespace {

struct SessionRunning {
  SessionRunning() {
    overlay::session().active = true;
    toast::state().held.reset();
  }
  ~SessionRunning() {
    overlay::session().active = false;
    toast::state().held.reset();
  }
};

}  // namespace

TEST(ToastShow, DuringACaptureToastsAreHeldWithTheProtectionRule) {
  testing_support::TempHome home;
  struct Case {
    Kind first, second, held;
  } cases[] = {
      {Kind::Uploaded, Kind::Uploading, Kind::Uploaded},
      {Kind::Pasting, Kind::CaptureFailed, Kind::Pasting},
      {Kind::Uploaded, Kind::LinkCopied, Kind::LinkCopied},
      {Kind::Uploading, Kind::Uploaded, Kind::Uploaded},
      {Kind::StillUp, Kind::CaptureFailed, Kind::CaptureFailed},
  };
  for (const auto& c : cases) {
    SessionRunning running;
    toast::show(Toast::plain(c.first));
    toast::show(Toast::plain(c.second));
    ASSERT_TRUE(toast::state().held.has_value());
    EXPECT_EQ(toast::state().held->kind, c.held) << toast::kind_name(c.first) << " then " << toast::kind_name(c.second);
  }
  // Nothing was drawn while the session ran.
  EXPECT_EQ(home.read("quarlox.log").find("toast "), std::string::npos);
  toast::show(Toast::plain(Kind::Newest));
  EXPECT_NE(home.read("quarlox.log").find("toast Newest: Quarlox 0.2.7 is the newest"), std::string::npos);
}
