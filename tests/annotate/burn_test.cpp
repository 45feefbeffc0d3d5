/*
 * Checks how strokes are painted into RGBA pixels, from the blend of a single pixel through line
 * coverage and opaque covers to whole burns with words. The lower-level tests paint through a
 * Pixels view of a QImage and then read that same image back, while the Words tests compare the
 * picture returned by burn() with its base. Wanted values are exact where the arithmetic can be
 * done by hand; where it depends on the installed fonts, the tests compare pictures or check
 * bounds. The Words fixture also owns the font root variable, which has to be cleared after each
 * test.
 */
#include <QImage>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>

#include "annotate/burn.h"
#include "annotate/drawing.h"
#include "annotate/fonts.h"
#include "support/temp_home.h"

using annotate::Lost;
using annotate::Pixels;
using annotate::Segment;
using annotate::Stroke;
using annotate::Tool;

namespace {

QImage filled(int w, int h, QRgb rgba) {
  QImage image(w, h, QImage::Format_RGBA8888);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Format_RGBA8888 stores the bytes in the order R, G, B, A on every platform, while a QRgb
      // is a packed ARGB word, so the channels are written one by one. Colour is not
      // premultiplied, so a pixel of alpha 0 keeps its colour.
      uint8_t* p = image.scanLine(y) + x * 4;
      p[0] = qRed(rgba), p[1] = qGreen(rgba), p[2] = qBlue(rgba), p[3] = qAlpha(rgba);
    }
  return image;
}

// Returns ints rather than bytes, so the result compares with std::array{202, ...} directly and a
// failure prints numbers instead of characters.
std::array<int, 4> at(const QImage& image, int x, int y) {
  const uint8_t* p = image.constScanLine(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(Blend, RoundsEachChannelAndNeverLowersAlpha) {
  struct Case {
    std::array<uint8_t, 4> old;
    uint32_t rgb;
    float a;
    std::array<int, 4> want;
  };
  // Each colour channel is old + (new - old) x a, and alpha is the larger of the old one and 255 x
  // a. In the third case red is 10 + 245 x 0.25 = 71.25, so 71, and alpha 63.75 rounds to 64,
  // which beats 40.
  const Case cases[] = {
      {{0, 0, 0, 0}, 0xFF0000, 1.0f, {255, 0, 0, 255}},      {{100, 100, 100, 255}, 0x000000, 0.5f, {50, 50, 50, 255}},
      {{10, 20, 30, 40}, 0xFFFFFF, 0.25f, {71, 79, 86, 64}},  // 71.25, 78.75, 86.25; alpha 63.75
      {{1, 3, 5, 200}, 0x000000, 0.5f, {1, 2, 3, 200}},       // halves away from zero; alpha kept
      {{9, 9, 9, 9}, 0x102030, 2.0f, {16, 32, 48, 255}},      // coverage clamped to 1
      {{9, 9, 9, 9}, 0x102030, 0.0f, {9, 9, 9, 9}},          {{9, 9, 9, 9}, 0x102030, -1.0f, {9, 9, 9, 9}},
  };
  for (const Case& c : cases) {
    QImage image(1, 1, QImage::Format_RGBA8888);
    std::copy(c.old.begin(), c.old.end(), image.bits());
    Pixels px = Pixels::of(image);
    annotate::blend(px, 0, 0, c.rgb, c.a);
    EXPECT_EQ(at(image, 0, 0), c.want) << "a=" << c.a << " rgb=" << std::hex << c.rgb;
  }
}

TEST(Blend, LeavesPixelsOutsideThePicture) {
  QImage image = filled(2, 2, qRgba(1, 2, 3, 4));
  const QImage before = image.copy();
  Pixels px = Pixels::of(image);
  // One step past each edge. Comparing the whole picture also catches a write that wraps round:
  // without a bounds check (2, 0) would land on (0, 1) in memory.
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {2, 0}, {0, 2}}) annotate::blend(px, x, y, 0xFFFFFF, 1);
  EXPECT_EQ(image, before);
}

TEST(ThickLine, CoverageAtTheEndsIsRound) {
  // A 2 px line from (5, 5) to (15, 5): full along its length, round past its ends.
  const Segment s{{5, 5}, {15, 5}};
  struct Case {
    int x, y;
    float want;
  };
  // Distance is measured from the pixel's middle: (15.5, 5.5) lies sqrt(0.5) from the end at (15,
  // 5), and coverage is the half width 1 plus 0.5 minus that distance, held between 0 and 1.
  const float corner = 1.5f - std::sqrt(0.5f);  // 0.7928932
  const Case cases[] = {{9, 5, 1},      {9, 4, 1},       {9, 6, 0},  {9, 3, 0}, {15, 5, corner},
                        {4, 5, corner}, {15, 4, corner}, {16, 5, 0}, {3, 5, 0}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(annotate::coverage(s, 1, c.x, c.y), c.want) << c.x << "," << c.y;

  QImage image = filled(20, 10, qRgba(0, 0, 0, 255));
  Pixels px = Pixels::of(image);
  // The full width goes in here, 2, where coverage() above took half of it.
  annotate::thick_line(px, s, 2, 0xFFFFFF);
  EXPECT_EQ(at(image, 15, 5), (std::array{202, 202, 202, 255}));  // round(0.7929 x 255)
  EXPECT_EQ(at(image, 10, 5), (std::array{255, 255, 255, 255}));
  EXPECT_EQ(at(image, 16, 5), (std::array{0, 0, 0, 255}));
}

TEST(ThickLine, ABoxCornerIsBlendedOncePerSide) {
  QImage image = filled(20, 20, qRgba(0, 0, 0, 255));
  Pixels px = Pixels::of(image);
  const Stroke box{.text = {},
                   .start = {15, 15},
                   .end = {5, 5},
                   .font = annotate::Font::Sans,
                   .colour = 0xFFFFFF,
                   .width = 2,
                   .kind = Tool::Box};
  // Each side is blended on its own, so the corner pixel goes from 0 to 202 and then to 202 + 53 x
  // 0.7929 = 244. Merging the sides into one shape before blending would leave it at 202.
  for (const Segment& s : annotate::segments(box)) annotate::thick_line(px, s, box.width, box.colour);
  // The outer corner pixel: 0.7929 from the top side, then again from the left.
  EXPECT_EQ(at(image, 4, 4), (std::array{244, 244, 244, 255}));
  // Beside the corner only one side reaches it.
  EXPECT_EQ(at(image, 4, 10), (std::array{255, 255, 255, 255}));
  EXPECT_EQ(at(image, 10, 10), (std::array{0, 0, 0, 255}));
}

TEST(ThickLine, RowWalkEqualsTheWholeBoxWalk) {
  // The seed is fixed, so a failing segment number can be run again with the same standard
  // library. Adding or moving a draw changes all the segments after it.
  std::mt19937 random(17);
  // Coordinates reach 20 or more past the 64 x 48 picture on every side, so lines that are cut off
  // or miss it altogether are compared too.
  std::uniform_real_distribution<float> coord(-20, 84), width(0.2f, 30);
  QImage base(64, 48, QImage::Format_RGBA8888);
  // Random bytes, alpha included, make a wrongly covered pixel likely to show; on a flat
  // background some errors could blend to the same value.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64 * 4; ++x) base.scanLine(y)[x] = uint8_t(random());
  for (int i = 0; i < 400; ++i) {
    Segment s{{coord(random), coord(random)}, {coord(random), coord(random)}};
    // Four of every ten segments are forced into the degenerate and axis-parallel shapes, which
    // random coordinates would hardly ever produce.
    if (i % 10 == 0) s.b = s.a;                     // a dot
    if (i % 10 == 1) s.b = {s.a.x + 1e-4f, s.a.y};  // shorter than the epsilon
    if (i % 10 == 2) s.b.y = s.a.y;                 // horizontal
    if (i % 10 == 3) s.b.x = s.a.x;                 // vertical
    const float w = width(random);
    QImage rows = base.copy(), whole = base.copy();
    Pixels a = Pixels::of(rows), b = Pixels::of(whole);
    annotate::thick_line(a, s, w, 0x3366CC);
    annotate::testing::thick_line_whole_box(b, s, w, 0x3366CC);
    ASSERT_EQ(rows, whole) << "segment " << i << ": (" << s.a.x << "," << s.a.y << ")-(" << s.b.x << "," << s.b.y
                           << ") width " << w;
  }
}

TEST(Cover, SnapsOutwardAndIsOpaque) {
  struct Case {
    annotate::Point start, end;
    int x0, y0, x1, y1;  // covered: x0 <= x < x1, y0 <= y < y1
  };
  // The lower corner is rounded down and the upper one up: x from 2.3 to 5.1 covers columns 2 to
  // 5, y from 3.2 to 7.8 rows 3 to 7.
  const Case cases[] = {
      {{2.3f, 7.8f}, {5.1f, 3.2f}, 2, 3, 6, 8},  // backwards, fractional
      {{5.1f, 3.2f}, {2.3f, 7.8f}, 2, 3, 6, 8},
      {{4, 4}, {6, 6}, 4, 4, 6, 6},      // whole pixels stay
      {{-3, 8}, {12, -1}, 0, 0, 10, 8},  // cut at the picture
  };
  for (const Case& c : cases) {
    // Starts fully transparent, so the wanted alpha of 255 shows that a cover sets alpha as well
    // as colour.
    QImage image = filled(10, 10, qRgba(9, 9, 9, 0));
    Pixels px = Pixels::of(image);
    annotate::cover(px, {.text = {},
                         .start = c.start,
                         .end = c.end,
                         .font = annotate::Font::Sans,
                         .colour = 0x5B9CF8,
                         .width = 3,
                         .kind = Tool::Cover});
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) {
        const bool in = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
        EXPECT_EQ(at(image, x, y), in ? (std::array{0x5B, 0x9C, 0xF8, 255}) : (std::array{9, 9, 9, 0}))
            << x << "," << y;
      }
  }
}

// Goes both ways: the more serious loss replaces the lesser one, and a later lesser one leaves it
// in place.
TEST(Lost, NoFontWins) {
  std::optional<Lost> lost;
  annotate::record(lost, Lost::MissingGlyphs);
  EXPECT_EQ(lost, Lost::MissingGlyphs);
  annotate::record(lost, Lost::NoFont);
  EXPECT_EQ(lost, Lost::NoFont);
  annotate::record(lost, Lost::MissingGlyphs);
  EXPECT_EQ(lost, Lost::NoFont);
}

// Words from the installed font files, or from a font root of the test's own.
class Words : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early. The variable belongs to the process, so leaving
  // it set would send later tests to this test's font root.
  void TearDown() override { unsetenv("QUARLOX_FONT_ROOT"); }
  static Stroke text(std::string words, annotate::Font font = annotate::Font::Sans) {
    return {.text = std::move(words),
            .start = {10, 10},
            .end = {10, 10},
            .font = font,
            .colour = 0xFFFFFF,
            .width = 4,
            .kind = Tool::Text};
  }
  // The bounding box of the pixels that changed.
  static QRect changed(const QImage& a, const QImage& b) {
    // A null rectangle united with another gives the other, so the first changed pixel sets the
    // box; with no change the result stays empty.
    QRect r;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x)
        if (at(a, x, y) != at(b, x, y)) r = r.united(QRect(x, y, 1, 1));
    return r;
  }
  testing_support::TempHome home;
};

TEST_F(Words, AreBurntInsideTheirBox) {
  const QImage base = filled(120, 60, qRgba(0, 0, 0, 255));
  auto burnt = annotate::burn(base, {text("Hi")});
  EXPECT_FALSE(burnt.lost);
  const QRect ink = changed(base, burnt.picture);
  ASSERT_FALSE(ink.isEmpty());
  // Font size max(4 x 5.5, 16) = 22 px from (10, 10); the width is the shaped width.
  const float w = annotate::Drawing{.measure = annotate::measure}.text_box(text("Hi")).first;
  // Guards the next check against a measured width that is next to nothing.
  EXPECT_GT(w, 10);
  // One pixel of slack on each side allows for soft glyph edges.
  EXPECT_TRUE(QRectF(10, 10, w, 22).adjusted(-1, -1, 1, 1).contains(QRectF(ink)))
      << ink.x() << " " << ink.y() << " " << ink.width() << " " << ink.height();
}

TEST_F(Words, EachFamilyFromItsOwnFileAndHighIndicesFromTheLast) {
  const QImage base = filled(160, 60, qRgba(0, 0, 0, 255));
  std::vector<QImage> burnt;
  // A number past the last family paints with the last one.
  for (annotate::Font font : {annotate::Font::Sans, annotate::Font::Mono, annotate::Font::Serif, annotate::Font(7)}) {
    auto b = annotate::burn(base, {text("Hi Wave", font)});
    EXPECT_FALSE(b.lost) << int(font);
    EXPECT_NE(b.picture, base) << int(font);
    burnt.push_back(b.picture);
  }
  // Words, place and size are the same in each burn, so pictures can differ only through the font
  // that was used.
  EXPECT_NE(burnt[0], burnt[1]);
  EXPECT_NE(burnt[1], burnt[2]);
  EXPECT_EQ(burnt[3], burnt[2]);  // index 7 paints with the Serif slot
}

TEST_F(Words, MissingLettersAreReported) {
  const QImage base = filled(80, 40, qRgba(0, 0, 0, 255));
  auto burnt = annotate::burn(base, {text("a\u4E2D b")});
  // U+4E2D is a Chinese character the Sans font has no glyph for. One such letter is enough to
  // report the loss.
  EXPECT_EQ(burnt.lost, Lost::MissingGlyphs);
  EXPECT_NE(burnt.picture, base);                          // the rest, and the missing-letter box, are painted
  EXPECT_FALSE(annotate::burn(base, {text("a b")}).lost);  // a space is no missing letter
}

TEST_F(Words, WithoutAFontTheShapesStillGoIn) {
  const auto root = home.path() / "fonts";
  // The folder exists but holds no font file, and the variable must point there before burn()
  // looks for one.
  std::filesystem::create_directories(root / "dejavu");
  setenv("QUARLOX_FONT_ROOT", root.c_str(), 1);
  const QImage base = filled(80, 40, qRgba(0, 0, 0, 255));
  const Stroke line{.text = {},
                    .start = {0, 30},
                    .end = {80, 30},
                    .font = annotate::Font::Sans,
                    .colour = 0xFF0000,
                    .width = 3,
                    .kind = Tool::Line};
  auto burnt = annotate::burn(base, {text("Hi"), line});
  EXPECT_EQ(burnt.lost, Lost::NoFont);
  EXPECT_EQ(at(burnt.picture, 40, 30), (std::array{255, 0, 0, 255}));
  // The line at y = 30 is 3 wide, so it reaches row 28 with coverage 1.5 + 0.5 - 1.5 = 0.5 and
  // leaves row 27 alone. Words would start near y = 10 and pull the top up.
  EXPECT_EQ(changed(base, burnt.picture).top(), 28);  // nothing of the words

  // A file that is no font: logged, and no font either.
  home.write("fonts/dejavu/DejaVuSans.ttf", "not a font");
  // Two texts of the same family: trying the file once per text would log the message twice, and
  // then the first and last match below would differ.
  burnt = annotate::burn(base, {text("Hi"), text("again")});
  EXPECT_EQ(burnt.lost, Lost::NoFont);
  const std::string log = home.read("quarlox.log");
  EXPECT_NE(log.find("cannot paint text with " + (root / "dejavu/DejaVuSans.ttf").string() + ": "), std::string::npos);
  // One attempt per family per burn.
  EXPECT_EQ(log.find("cannot paint text with"), log.rfind("cannot paint text with"));
}

}  // namespace
