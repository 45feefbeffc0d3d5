/*
 * Checks the glass arithmetic against worked values, from shadow boxes and the panel share of one
 * pixel up to whole frosted pictures, and then the backdrop a card keeps. The picture tests feed
 * in one flat colour, so an expected pixel can be worked out by hand as a mix of panel and
 * backdrop. The backdrop tests touch the active palette, the glass setting and the motion switch,
 * which are global and outlive a test, and they take their times from a CardClock that has to be
 * created first.
 */
#include <gtest/gtest.h>

#include <QWidget>

#include "cards/card_clock.h"
#include "cards/frost.h"
#include "services/palette.h"
#include "services/settings.h"

using settings::Glass;

using frost::Ink;

namespace {

constexpr uint32_t P = 0x28232F;  // voruzu's card fill, opaque 4

QImage uniform(int w, int h, uint32_t rgb) {
  QImage image(w, h, QImage::Format_RGB32);
  // fromRgb ignores the top byte, so a colour written without alpha still fills opaque.
  image.fill(QColor::fromRgb(rgb));
  return image;
}

// pixel() gives RGB32 an alpha of 0xFF; the mask drops it so that results compare with plain
// 0xRRGGBB values.
uint32_t at(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFF; }

// The order is panel, text, second text, as in the literal triples handed to Reading::of.
frost::Colours voruzu() { return {theme::VORUZU.opaque[4], theme::VORUZU.opaque[10], theme::VORUZU.opaque[13]}; }

// The destructor also runs when an ASSERT leaves the test early, so palette 0 is back for the next
// test.
struct Palette0 {
  Palette0() { theme::ACTIVE = 0; }
  ~Palette0() { theme::ACTIVE = 0; }
};

}  // namespace

TEST(Frost, ShadowBoxesAreTheLinesInQuarterPixels) {
  using Box = frost::Shadow::Box;
  struct Case {
    const frost::Layout& layout;
    float scale;
    // Edges run left, top, right, bottom in small pixels: a 340-point toast at scale 2 is 680
    // pixels, 170 small ones, so 165 lies just inside it. The preview's box at scale 1 is not
    // exactly half the one at scale 2 (44 against 90), so a box has to be worked out for its own
    // scale.
    std::vector<Box> boxes;
  } cases[] = {
      {frost::preview_layout(), 2, {{3, 90, 77, 103, Ink::Primary}}},
      {frost::toast_layout(), 2, {{3, 5, 165, 18, Ink::Secondary}, {3, 14, 165, 26, Ink::Secondary}}},
      {frost::preview_layout(), 1, {{1, 44, 39, 52, Ink::Primary}}},
  };
  for (const auto& c : cases) EXPECT_EQ(frost::Shadow::of(c.layout.lines, c.scale).boxes, c.boxes) << c.scale;
}

TEST(Frost, PanelShareMeetsTheTargetWithTheSmallestShare) {
  const frost::Reading subtle = frost::Reading::of({P, 0xEEEAF2, 0xBEB7C7}, 0.35f, 1.5f);
  const frost::Reading strong = frost::Reading::of({P, 0xEEEAF2, 0xEEEAF2}, 0.0f, 1.2f);
  // Panel and text of one colour: no share reads.
  const frost::Reading hopeless = frost::Reading::of({0x808080, 0x808080, 0x808080}, 0.35f, 1.5f);
  struct Case {
    const char* what;
    // White and black read alike in either byte order. A coloured case added here needs red in the
    // low byte, unlike the 0xRRGGBB colours given to Reading::of.
    uint32_t pixel;  // packed red | green << 8 | blue << 16
    const frost::Reading& reading;
    float share;
  } cases[] = {
      {"white under light text", 0xFFFFFF, subtle, 0.8400f},
      {"black already readable at base", 0x000000, subtle, 0.35f},
      {"black already readable, strong", 0x000000, strong, 0.0f},
      {"nothing reads", 0xFFFFFF, hopeless, 1.0f},
  };
  for (const auto& c : cases) EXPECT_NEAR(frost::panel_share(c.pixel, c.reading), c.share, 1e-4) << c.what;
  EXPECT_FLOAT_EQ(frost::luminance(0xFFFFFF), 1.0f);
  EXPECT_FLOAT_EQ(frost::luminance(0x000000), 0.0f);
  // The floor is not simply the 1.5 passed in: for these colours it comes out lower.
  EXPECT_LT(subtle.floor, 1.5f);
}

TEST(Frost, UniformPicturesStayUniformAtTheirFullSize) {
  struct Case {
    int w, h;
    uint32_t colour;
    // Red over white is 0.84 * 40 + 0.16 * 255 = 74.4, hence 0x4A; over black it is 0.35 * 40 =
    // 14, hence 0x0E.
    uint32_t want;
  } cases[] = {
      {340, 62, 0xFFFFFF, 0x4A4650},  // the toast over white: share 0.84
      {7, 5, 0xFFFFFF, 0x4A4650},     // below 8 px: one pixel, then back to 7 x 5
      {340, 62, 0x000000, 0x0E0C10},  // black: the base share 0.35 only
  };
  for (const auto& c : cases) {
    const QImage out =
        frost::frost_picture(uniform(c.w, c.h, c.colour), frost::toast_layout(), Glass::Subtle, 1, voruzu());
    ASSERT_EQ(out.size(), QSize(c.w, c.h));
    // The toast is sampled every 8 rows and 37 columns. For 7 x 5 both divisions give 0, and
    // without the max the loops would not advance.
    for (int y = 0; y < c.h; y += std::max(1, c.h / 7))
      for (int x = 0; x < c.w; x += std::max(1, c.w / 9))
        ASSERT_EQ(at(out, x, y), c.want) << c.w << "x" << c.h << " at " << x << "," << y;
  }
}

TEST(Frost, TheTextBandDecidesTheTintRowByRow) {
  // The preview at scale 2 over white: 600 x 424 grabbed, 150 x 106 small.
  const QImage white = uniform(600, 424, 0xFFFFFF);
  // Above the band Subtle mixes in 15 % panel: 0.15 * 40 + 0.85 * 255 = 222.75, hence red 0xDF in
  // the rows below.
  const QImage subtle = frost::frost_picture(white, frost::preview_layout(), Glass::Subtle, 2, voruzu());
  // A full-size row y is made from small rows near (y + 0.5) / 4 - 0.5: rows
  // 340 and 346 from 84-85 and 86-87, so the fixed 15 % ends at small row 85
  // (the floor, minus one) and the Strong tint begins at 87 (rounded).
  const QImage strong = frost::frost_picture(white, frost::preview_layout(), Glass::Strong, 2, voruzu());
  struct Row {
    const QImage& picture;
    // Strong is sampled at x 560, small column 140, well to the right of the text's shadow box,
    // which ends at 77. The last check, at 80, 385, is small column 20 and row 96, inside that
    // box.
    int x, y;
    uint32_t want;
  } rows[] = {
      {subtle, 300, 100, 0xDFDEE0}, {subtle, 300, 340, 0xDFDEE0}, {subtle, 300, 346, 0x4A4650},
      {subtle, 300, 400, 0x4A4650}, {strong, 560, 160, 0xFFFFFF},  // above the band: saturated and lightened only
      {strong, 560, 344, 0xFFFFFF},                                // small rows 85-86
      {strong, 560, 350, 0xE9E9EA},  // small rows 87-88: 10 % (f32 0.1 leaves 233.4999 for red)
      {strong, 560, 400, 0xE9E9EA},
  };
  for (const auto& r : rows) EXPECT_EQ(at(r.picture, r.x, r.y), r.want) << (&r.picture == &subtle) << " " << r.y;
  EXPECT_LT(at(strong, 80, 385) >> 16, 0x80u);  // inside the text box: tinted until it reads
}

TEST(Frost, GlassColoursBlendToThePlainOnesAsTheBackdropFades) {
  Palette0 palette;
  testing_support::CardClock clock;
  frost::Backdrop strong;
  strong.panel = P;
  strong.text = 0xEEEAF2;
  strong.second_text = 0xBEB7C7;
  strong.glass = Glass::Strong;
  frost::Backdrop subtle = strong;
  subtle.glass = Glass::Subtle;
  frost::Backdrop light = subtle;
  light.panel = 0xFFFFFF;
  frost::Backdrop fading = strong;
  // Half of the 250 ms fade has passed, so the second line is already about 97 % the plain colour.
  fading.fading = clock.now() - std::chrono::milliseconds(125);  // presence (1 - 0.5)^5
  struct Case {
    const char* what;
    // Border and seam carry alpha in the low byte, the other rows are 0xRRGGBB. The strong seam
    // halves 0x59 (89) to 44.5, cut to 44, which is 0x2C.
    uint32_t got, want;
  } cases[] = {
      {"strong border over a dark panel", strong.border(), 0xFFFFFF59},
      {"strong seam, alpha halved", strong.seam(), 0xFFFFFF2C},
      {"subtle border", subtle.border(), 0xC2A3D033},
      {"subtle seam", subtle.seam(), 0xC2A3D033},
      {"second line on glass", strong.second_line(), 0xBEB7C7},
      {"second line nearly faded", fading.second_line(), frost::blend(0xBEB7C7, 0xA6A0AF, 0.03125)},
      {"dark panel keeps the dot", strong.dot(0xE4B25E), 0xE4B25E},
      {"green dot over a light panel", light.dot(0x59C7AE), 0x064236},
      {"a dark dot stays", light.dot(0x202020), 0x202020},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  const uint32_t yellow = light.dot(0xE4B25E);
  EXPECT_LE(frost::luminance(yellow), 0.11f);
  // One more in each channel must already pass 0.108, just under the 0.11 limit, so a darken that
  // goes further than needed fails here.
  EXPECT_GT(frost::luminance(frost::darken(0xE4B25E) + 0x010101), 0.108f);  // the lightest such shade
  EXPECT_NEAR(fading.presence(), 0.03125, 1e-6);
}

TEST(Frost, StillFitsOnlyTheGlassThemeAndMotionItWasMadeFor) {
  Palette0 palette;
  testing_support::CardClock clock;
  auto& s = settings::global().quiet();
  // The setting is global and put back by the last line. The checks between are EXPECTs, which do
  // not return, so that line is reached.
  const Glass saved = s.glass;
  frost::Backdrop b;
  b.panel = P;
  b.text = 0xEEEAF2;
  b.second_text = 0xBEB7C7;
  b.glass = Glass::Subtle;
  s.glass = Glass::Subtle;
  EXPECT_TRUE(b.still_fits());
  s.glass = Glass::Strong;
  EXPECT_FALSE(b.still_fits());
  // Each change is undone before the next, so that a false answer has one cause.
  s.glass = Glass::Subtle;
  theme::ACTIVE = 1;  // paper
  EXPECT_FALSE(b.still_fits());
  theme::ACTIVE = 0;
  b.fading = clock.now();
  EXPECT_TRUE(b.still_fits());
  // The fade begun above is still set: a backdrop that fitted in mid-fade stops fitting once
  // motion is off.
  kit::MOTION = false;
  EXPECT_FALSE(b.still_fits());
  s.glass = saved;
}

TEST(Frost, ABackdropExpiresTwelveSecondsAfterItWasMade) {
  for (bool motion : {true, false}) {
    testing_support::CardClock clock;
    kit::MOTION = motion;
    QWidget view;
    std::optional<frost::Backdrop> field;
    int redraws = 0;
    auto start = [&](uint64_t identity) {
      frost::Backdrop b;
      b.made = clock.now();
      b.identity = identity;
      field = b;
      // The wait gets a way to look the field up later, not the backdrop itself, so it can find
      // the field emptied or refilled when it ends.
      frost::expire(
          &view, [&] { return &field; }, [&] { ++redraws; });
    };
    start(1);
    clock.advance(std::chrono::milliseconds(11999));
    ASSERT_TRUE(field) << motion;
    clock.advance(std::chrono::milliseconds(1));
    // With motion the 12 s mark starts a fade and redraws, and the end of the fade 250 ms later
    // clears the field and redraws again. Without motion the field is cleared at 12 s with a
    // single redraw.
    if (motion) {
      ASSERT_TRUE(field && field->fading);
      clock.advance(std::chrono::milliseconds(249));
      EXPECT_TRUE(field);
      clock.advance(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(field) << motion;
    EXPECT_EQ(redraws, motion ? 2 : 1);
    // A newer backdrop is not touched by the older one's wait.
    start(2);
    clock.advance(std::chrono::seconds(6));
    start(3);
    // Thirteen seconds after backdrop 2 its wait has ended, while backdrop 3 is 7 s old and must
    // be neither cleared nor fading.
    clock.advance(std::chrono::seconds(7));
    EXPECT_TRUE(field && field->identity == 3 && !field->fading) << motion;
  }
}
