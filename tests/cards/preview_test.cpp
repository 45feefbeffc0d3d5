/*
 * Drives the preview card on a stepped clock: a test shows a capture, advances time, then reads
 * the labels, the window's shape and the shared preview state, or clicks a widget by its name. The
 * fixture replaces the pointer check with a flag and records each check it answers. Labels and
 * widgets are looked at after a 1 ms step following the show. Hooks, the link writer and the
 * history are global, so what a test installs there reaches beyond the card.
 */
#include <QTest>
#include <gtest/gtest.h>

#include "capture/clipboard.h"
#include "cards/cards_fixture.h"
#include "cards/preview.h"
#include "library/history.h"
#include "library/upload.h"

namespace {

using ms = std::chrono::milliseconds;
using testing_support::CardsTest;

preview::PreviewView* view() { return preview::state().window; }

class PreviewCard : public CardsTest {
 protected:
  PreviewCard() {
    // Each check adds one inset, so the length of the list tells how often the card asked for the
    // pointer.
    preview::imp::set_pointer_probe([this](QWidget*, float inset) {
      insets.push_back(inset);
      return pointer_over;
    });
  }
  // The probe captures this fixture and a link writer captures a test's local variables; both are
  // taken out here so that no later check calls into them.
  ~PreviewCard() override {
    preview::imp::set_pointer_probe({});
    output::testing::set_link_writer({});
    history::global().quiet().entries.clear();
  }
  // A missing widget ends just this helper, not the calling test. The 1 ms step lets work queued
  // by the click run.
  void click(const char* id) {
    QWidget* w = view()->findChild<QWidget*>(id);
    ASSERT_TRUE(w) << id;
    QTest::mouseClick(w, Qt::LeftButton);
    clock.advance(ms(1));
  }
  bool pointer_over = false;
  std::vector<float> insets;
};

QString text_of(const char* id) {
  QWidget* w = view()->findChild<QWidget*>(id);
  // A missing widget gives an empty string, so the comparison fails instead of the test crashing.
  return w ? w->property("text").toString() : QString();
}

}  // namespace

TEST_F(PreviewCard, ShowsTheSizeAndTheTwoButtons) {
  preview::show(picture(), 7, 400, 300);
  clock.advance(ms(1));
  EXPECT_EQ(text_of("preview-saved"), QString::fromUtf8("Saved  400 \u00d7 300"));
  EXPECT_EQ(text_of("preview-annotate"), "Draw");
  EXPECT_EQ(text_of("preview-upload"), "Upload");
  EXPECT_TRUE(view()->isVisible());
  // The window is 16 rows taller than the 212-row card, so the card fits while it starts its slide
  // 14 rows down (14 + 212 = 226).
  EXPECT_EQ(view()->size(), QSize(300, 228));
  // The mask follows the card up its arrival slide, to rest at the window's top.
  EXPECT_EQ(view()->shaped(), QRect(0, 14, 300, 212));
  clock.advance(ms(20));
  // Advancing the clock is followed by a tick, which makes the animation take up the new time
  // before the shape is read.
  kit::testing::tick_animations();
  EXPECT_GT(view()->shaped().y(), 0);
  EXPECT_LT(view()->shaped().y(), 14);
  clock.advance(ms(150));
  kit::testing::tick_animations();
  EXPECT_EQ(view()->shaped(), QRect(0, 0, 300, 212));
}

TEST_F(PreviewCard, StaysWhileThePointerRestsOnItAndLeavesAtTheFirstCheckWithout) {
  preview::show(picture(), 7, 400, 300);
  pointer_over = true;
  clock.advance(ms(5999));
  EXPECT_TRUE(insets.empty());
  clock.advance(ms(1));
  EXPECT_EQ(insets, std::vector<float>{16});
  clock.advance(ms(1800));
  // The first check at 6000 ms and three more in the next 1800 ms.
  EXPECT_EQ(insets.size(), 4u);  // again every 600 ms
  EXPECT_FALSE(preview::state().sinking);
  pointer_over = false;
  // The pointer's leaving is noticed at the next check, not when it happens; the leave itself then
  // takes 110 ms.
  clock.advance(ms(600));
  EXPECT_TRUE(preview::state().sinking);
  clock.advance(ms(110));
  EXPECT_FALSE(preview::state().showing);
  EXPECT_FALSE(view()->isVisible());
  // A second capture restarts the count; the older check ends at its next step.
  insets.clear();
  preview::show(picture(), 8, 400, 300);
  clock.advance(ms(3000));
  preview::show(picture(), 9, 400, 300);
  // The first capture's check fell due 3 s into this wait. The empty list shows that it ended
  // without even asking for the pointer.
  clock.advance(ms(5999));
  EXPECT_TRUE(insets.empty());
  EXPECT_FALSE(preview::state().sinking);
  EXPECT_EQ(view()->id(), 9u);
}

TEST_F(PreviewCard, StrongGlassEnlargesSmallCapturesIntoTheFrame) {
  settings::global().quiet().glass = settings::Glass::Strong;
  struct Case {
    uint32_t w, h;
    // Both captures are fitted to a width of 270: 100 x 50 grows by 2.7 to 270 x 135, and 2000 x
    // 100 shrinks by 0.135 to 270 x 13.5.
    QSizeF size;
  } cases[] = {{100, 50, {270, 135}}, {2000, 100, {270, 13.5}}};
  for (const auto& c : cases) {
    preview::show(picture(int(c.w), int(c.h)), 3, c.w, c.h);
    clock.advance(ms(1));
    QWidget* photo = view()->findChild<QWidget*>("preview-photo");
    ASSERT_TRUE(photo);
    // The photo's size in points, read back from its paint target.
    QImage drawn(photo->size(), QImage::Format_RGB32);
    drawn.fill(Qt::black);
    photo->render(&drawn);
    // The bounds start inside out, so a photo with no white pixel gives a negative size and fails
    // below.
    int left = drawn.width(), right = -1, top = drawn.height(), bottom = -1;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x)
        if ((drawn.pixel(x, y) & 0xFFFFFF) == 0xFFFFFF) {
          left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
        }
    EXPECT_NEAR(right - left + 1, c.size.width(), 2) << c.w << "x" << c.h;
    EXPECT_NEAR(bottom - top + 1, c.size.height(), 2) << c.w << "x" << c.h;
  }
  settings::global().quiet().glass = settings::Glass::Off;
}

TEST_F(PreviewCard, TheCardOpensHistoryAndTheButtonsDoOnlyTheirOwnJob) {
  std::vector<uint64_t> opened, drawn;
  preview::set_hooks(
      {.open_history = [&](uint64_t id) { opened.push_back(id); }, .draw = [&](uint64_t id) { drawn.push_back(id); }});
  preview::show(picture(), 11, 400, 300);
  clock.advance(ms(1));
  click("preview-annotate");
  EXPECT_EQ(drawn, std::vector<uint64_t>{11});
  // The button's click must not also count as a click on the card around it.
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(preview::state().sinking);
  preview::show(picture(), 12, 400, 300);
  clock.advance(ms(1));
  click("preview");
  EXPECT_EQ(opened, std::vector<uint64_t>{12});
  EXPECT_TRUE(preview::state().sinking);
}

TEST_F(PreviewCard, UploadCopiesAnExistingLinkOnlyWhenTheClipboardTakesIt) {
  history::Entry entry;
  entry.id = 21;
  entry.path = "/nowhere/21.png";
  // The entry already has a link, so the button copies that link.
  entry.url = "https://i.example/21.png";
  history::global().quiet().entries = {entry};
  upload::WAITING = 2;
  std::vector<std::string> copied;
  bool takes = true;
  output::testing::set_link_writer([&](const std::string& link) {
    copied.push_back(link);
    return takes;
  });
  struct Case {
    bool takes;
    toast_kind::Kind kind;
  } cases[] = {{true, toast_kind::Kind::LinkCopied}, {false, toast_kind::Kind::Uploaded}};
  for (const auto& c : cases) {
    reset();
    takes = c.takes;
    preview::show(picture(), 21, 4, 3);
    clock.advance(ms(1));
    click("preview-upload");
    clock.advance(ms(1));
    auto t = toast::showing();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->kind, c.kind);
    EXPECT_EQ(t->text, "https://i.example/21.png");
    // The count on the toast comes from the two uploads set as waiting above.
    EXPECT_EQ(t->count, 2u);
  }
  // The writer is asked once per case, also when it refuses the link.
  EXPECT_EQ(copied.size(), 2u);
  upload::WAITING = 0;
  // A capture no longer in the history is not uploaded.
  reset();
  preview::show(picture(), 22, 4, 3);
  clock.advance(ms(1));
  click("preview-upload");
  EXPECT_NE(log().find("capture 22 is not in the history, so it was not uploaded"), std::string::npos);
  EXPECT_FALSE(toast::showing());
}
