#include <QImage>
#include <cfloat>
#include <cmath>
#include <gtest/gtest.h>
#include <random>

#include "annotate/drawing.h"

using annotate::Drawing;
using annotate::KeyDown;
using annotate::Point;
using annotate::Stroke;
using annotate::Tool;

namespace {

int& closes() {
  static int n = 0;
  return n;
}

// A drawing on a w x h picture whose canvas is the 800 x 600 area at (14, 100).
Drawing drawing_on(int w = 400, int h = 300) {
  QImage picture(w, h, QImage::Format_RGBA8888);
  picture.fill(Qt::black);
  Drawing d = Drawing::made_for(7, picture, "Files", "home");
  d.canvas = {14, 100, 800, 600};
  // Words are 10 px per character at any size.
  d.measure = [](const std::string& text, annotate::Font, float) { return 10.0f * float(text.size()); };
  d.close = [&closed = closes()] { ++closed; };
  return d;
}

// Window point of picture point p for drawing_on(400, 300): scale 1, at (214, 250).
Point window(float x, float y) { return {214 + x, 250 + y}; }

void drag(Drawing& d, Point from, Point to) {
  d.mouse_down({true, from, 1});
  d.mouse_move({to, true});
  d.mouse_up(true);
}

KeyDown key(std::string name, std::string text = {}, bool ctrl = false, bool alt = false, bool shift = false) {
  return {std::move(name), std::move(text), ctrl, alt, shift, ctrl};
}

TEST(Drawing, StartsAsTheWindowOpens) {
  struct Case {
    int w, h;
    float base;
  };
  for (const Case& c : {Case{100, 50, 3}, Case{1260, 10, 3}, Case{1920, 1080, 1920.0f / 420}, Case{5880, 2, 14},
                        Case{9000, 9000, 14}}) {
    const Drawing d = drawing_on(c.w, c.h);
    EXPECT_FLOAT_EQ(d.base_width, c.base) << c.w;
    EXPECT_EQ(d.size, (Point{float(c.w), float(c.h)}));
  }
  const Drawing d = drawing_on();
  EXPECT_EQ(d.colour, 0xE5484Du);
  EXPECT_FLOAT_EQ(d.hue, annotate::hsv_of(0xE5484D).hue);
  EXPECT_EQ(d.tool, Tool::Box);
  EXPECT_FLOAT_EQ(d.text_size, 1);
}

TEST(Drawing, PixelAtFitsCentresAndClamps) {
  struct Case {
    int w, h;
    annotate::Bounds canvas;
    Point at, want;
  };
  const Case cases[] = {
      {400, 300, {14, 100, 800, 600}, {214, 250}, {0, 0}},  // smaller: scale 1, centred
      {400, 300, {14, 100, 800, 600}, {614, 550}, {400, 300}},
      {400, 300, {14, 100, 800, 600}, {20, 110}, {0, 0}},         // the margin maps to the edge
      {1600, 1200, {14, 100, 800, 600}, {414, 400}, {800, 600}},  // larger: scale 0.5
      {1600, 600, {14, 100, 800, 600}, {14, 400}, {0, 300}},      // fitted by width, centred in height
      {1600, 600, {14, 100, 800, 600}, {15, 249}, {2, 0}},
  };
  for (const Case& c : cases) {
    Drawing d = drawing_on(c.w, c.h);
    d.canvas = c.canvas;
    EXPECT_EQ(d.pixel_at(c.at), c.want) << c.w << "x" << c.h << " at " << c.at.x << "," << c.at.y;
  }
  Drawing unlaid = drawing_on();
  unlaid.canvas = {};
  const Point p = unlaid.pixel_at({5, 5});
  EXPECT_TRUE(p.x >= 0 && p.x <= 400 && p.y >= 0 && p.y <= 300);
}

TEST(Drawing, FitPutsThePictureOnWholeDevicePixels) {
  struct Case {
    float cw, ch;
    Point picture;
    float ratio;
    annotate::Fit want;
  };
  const Case cases[] = {
      {800, 600, {400, 300}, 1, {1, {200, 150}}},
      {801, 601, {400, 300}, 1, {1, {201, 151}}},  // odd free space: halves rounded away from zero
      {803, 599, {400, 300}, 1, {1, {202, 150}}},
      {800, 600, {1600, 1201}, 1, {0.4995837f, {0, 0}}},
      {801, 600, {400, 300}, 2, {1, {200.5f, 150}}},  // half a window pixel is a whole device pixel
      {801, 600, {400, 300}, 1.5f, {1, {200 + 2 / 3.0f, 150}}},
  };
  for (const Case& c : cases) {
    const annotate::Fit f = annotate::fit_picture(c.cw, c.ch, c.picture, c.ratio);
    EXPECT_FLOAT_EQ(f.scale, c.want.scale) << c.cw << "x" << c.ch;
    EXPECT_FLOAT_EQ(f.offset.x, c.want.offset.x) << c.cw << "x" << c.ch << " at " << c.ratio;
    EXPECT_FLOAT_EQ(f.offset.y, c.want.offset.y) << c.cw << "x" << c.ch << " at " << c.ratio;
  }
  // A press maps through the same placement.
  Drawing d = drawing_on(400, 300);
  d.canvas = {14, 100, 801, 601};
  EXPECT_EQ(d.pixel_at({14 + 202, 100 + 152}), (Point{1, 1}));
}

TEST(Drawing, ShapesNeedMovementAndStopAtThePictureEdge) {
  Drawing d = drawing_on();
  drag(d, window(10, 10), window(10, 10));
  EXPECT_TRUE(d.strokes.empty());
  drag(d, window(10, 10), window(11, 10));
  ASSERT_EQ(d.strokes.size(), 1u);
  EXPECT_FLOAT_EQ(d.strokes[0].width, 3);
  drag(d, window(390, 290), window(900, -100));
  ASSERT_EQ(d.strokes.size(), 2u);
  EXPECT_EQ(d.strokes[1].end, (Point{400, 0}));
  // Presses outside the canvas and with other buttons do nothing.
  EXPECT_FALSE(d.mouse_down({true, {5, 5}, 1}));
  EXPECT_FALSE(d.mouse_down({false, window(50, 50), 1}));
  EXPECT_FALSE(d.drag);
  // While finishing no press lands.
  d.finishing = true;
  EXPECT_FALSE(d.mouse_down({true, window(50, 50), 1}));
}

TEST(Drawing, EscapeArmsThenCloses) {
  struct Case {
    const char* what;
    std::function<void(Drawing&)> setup;
    std::vector<KeyDown> keys;
    int closed;
    bool armed;
  };
  auto with_mark = [](Drawing& d) { drag(d, window(1, 1), window(20, 20)); };
  const Case cases[] = {
      {"no marks: one Escape closes", [](Drawing&) {}, {key("escape")}, 1, false},
      {"marks: the first arms", with_mark, {key("escape")}, 0, true},
      {"marks: the second closes", with_mark, {key("escape"), key("escape")}, 1, true},
      {"another key disarms", with_mark, {key("escape"), key("a", "a"), key("escape")}, 0, true},
      {"a shape being dragged is only dropped",
       [](Drawing& d) {
         d.mouse_down({true, window(1, 1), 1});
         d.mouse_move({window(30, 30), true});
       },
       {key("escape")},
       0,
       false},
      {"the picker only closes",
       [](Drawing& d) {
         d.colour_button({1, 1});
       },
       {key("escape")},
       0,
       false},
  };
  for (const Case& c : cases) {
    Drawing d = drawing_on();
    c.setup(d);
    closes() = 0;
    for (const KeyDown& k : c.keys) d.key_down(k);
    EXPECT_EQ(closes(), c.closed) << c.what;
    EXPECT_EQ(d.escape_armed, c.armed) << c.what;
    EXPECT_FALSE(d.picker) << c.what;
    EXPECT_FALSE(d.drag) << c.what;
  }
  // A press on the canvas disarms too.
  Drawing d = drawing_on();
  with_mark(d);
  d.key_down(key("escape"));
  d.mouse_down({true, window(100, 100), 1});
  EXPECT_FALSE(d.escape_armed);
  EXPECT_EQ(d.caption(), "The capture you drew on is kept as it was. This saves a new one.");
}

TEST(Drawing, TypingFilters) {
  struct Case {
    KeyDown key;
    std::string want;
  };
  const Case cases[] = {
      {key("a", "a"), "Hia"},
      {key("a", "A", false, false, true), "HiA"},    // Shift-a
      {key("e", "\xc3\xa9", false, true), "Hi"},     // Alt (Option) types nothing
      {key("a", "a", true), "Hi"},                   // Ctrl-a
      {key("e", "\xe2\x82\xac"), "Hi\xe2\x82\xac"},  // AltGr-e types the euro sign
      {key("tab", "\t"), "Hi"},
      {key("other", "\xc2\x85"), "Hi"},  // a C1 control
      {key("space", " ", false, false, true), "Hi "},
      {key("space", " ", true), "Hi"},
      {key("backspace"), "H"},
      {key("enter"), ""},
  };
  for (const Case& c : cases) {
    Drawing d = drawing_on();
    d.choose_tool(Tool::Text);
    d.mouse_down({true, window(50, 50), 1});
    d.key_down(key("h", "H"));
    d.key_down(key("i", "i"));
    d.key_down(c.key);
    if (c.key.key == "enter") {
      EXPECT_FALSE(d.words);
      ASSERT_EQ(d.strokes.size(), 1u);
      EXPECT_EQ(d.strokes[0].text, "Hi");
    } else {
      ASSERT_TRUE(d.words) << c.key.key;
      EXPECT_EQ(d.words->text, c.want) << c.key.key;
    }
  }
  std::string text = "e\xcc\x81\xc3\xa9";  // e + combining acute, then é as one scalar value
  annotate::pop_scalar(text);
  EXPECT_EQ(text, "e\xcc\x81");
  annotate::pop_scalar(text);
  EXPECT_EQ(text, "e");
}

TEST(Drawing, WordsAreDroppedCommittedOrKept) {
  Drawing d = drawing_on();
  d.choose_tool(Tool::Text);
  d.mouse_down({true, window(50, 50), 1});
  d.key_down(key("space", " "));
  d.key_down(key("space", " "));
  d.mouse_down({true, window(100, 100), 1});  // commits: blank words are dropped
  EXPECT_TRUE(d.strokes.empty());
  d.key_down(key("space", " "));
  d.key_down(key("x", "x"));
  d.key_down(key("space", " "));
  d.choose_tool(Tool::Text);  // a tool change commits, spaces kept
  ASSERT_EQ(d.strokes.size(), 1u);
  EXPECT_EQ(d.strokes[0].text, " x ");
  EXPECT_FLOAT_EQ(d.strokes[0].width, 3);

  // Escape with the picker open closes only the picker, while typing too.
  d.mouse_down({true, window(200, 200), 1});
  d.key_down(key("k", "k"));
  d.colour_button({1, 1});
  d.key_down(key("escape"));
  EXPECT_FALSE(d.picker);
  ASSERT_TRUE(d.words);
  EXPECT_EQ(d.words->text, "k");
  // Ctrl+Z while typing drops the words and leaves the marks.
  d.key_down(key("z", "\x1a", true));
  EXPECT_FALSE(d.words);
  EXPECT_EQ(d.strokes.size(), 1u);
  d.undo();
  EXPECT_TRUE(d.strokes.empty());
}

TEST(Drawing, WordsOfOnlyWhiteSpaceAreNothingDrawn) {
  struct Case {
    const char* text;
    bool kept;
  };
  const Case cases[] = {
      {"\xc2\xa0\xc2\xa0", false},             // two no-break spaces
      {"\xe2\x80\x83", false},                 // em space
      {"\xe3\x80\x80", false},                 // ideographic space
      {"\xe2\x80\xa8", false},                 // line separator
      {"\xe2\x80\xaf \t\xe1\x9a\x80", false},  // narrow no-break, ASCII blanks, ogham space mark
      {"\xc2\xa0x\xc2\xa0", true},             // words with white space around keep it
  };
  for (const Case& c : cases) {
    Drawing d = drawing_on();
    d.choose_tool(Tool::Text);
    d.mouse_down({true, window(50, 50), 1});
    ASSERT_TRUE(d.words);
    d.words->text = c.text;
    d.set_down_words();
    ASSERT_EQ(d.strokes.size(), c.kept ? 1u : 0u) << c.text;
    if (c.kept) {
      EXPECT_EQ(d.strokes[0].text, c.text);
    }
  }
}

TEST(Drawing, TextsAreSelectedMovedAndReEdited) {
  Drawing d = drawing_on();
  d.choose_tool(Tool::Text);
  d.choose_size(2.2f);
  d.mouse_down({true, window(50, 50), 1});
  d.key_down(key("a", "a"));
  d.key_down(key("b", "b"));
  d.mouse_down({true, window(300, 200), 1});  // commits "ab", starts new words
  d.key_down(key("c", "c"));
  d.set_down_words();
  ASSERT_EQ(d.strokes.size(), 2u);
  d.choose_size(1.0f);
  // "ab" spans 20 x max(3 x 2.2 x 5.5, 16) = 36.3 px from (50, 50); edges included.
  EXPECT_FALSE(d.text_at({70.5f, 60}));
  d.mouse_down({true, window(70, 86), 1});
  ASSERT_EQ(d.selected, 0u);
  EXPECT_NEAR(d.text_size, 2.2f, 1e-5);
  d.mouse_move({window(80, 90), true});
  EXPECT_EQ(d.strokes[0].start, (Point{60, 54}));
  EXPECT_EQ(d.strokes[0].end, d.strokes[0].start);
  d.mouse_up(true);
  // The colour of a selected text follows the swatch.
  d.choose_swatch(0x5B9CF8);
  EXPECT_EQ(d.strokes[0].colour, 0x5B9CF8u);
  // A double click lifts it out and types on at its end.
  d.mouse_down({true, window(61, 55), 1});
  d.mouse_up(true);
  d.mouse_down({true, window(61, 55), 2});
  ASSERT_TRUE(d.words);
  EXPECT_EQ(d.words->text, "ab");
  EXPECT_EQ(d.strokes.size(), 1u);
  d.key_down(key("escape"));  // throws the lifted text away
  EXPECT_FALSE(d.words);
  EXPECT_EQ(d.strokes.size(), 1u);
}

TEST(Drawing, UndoAndClear) {
  Drawing d = drawing_on();
  drag(d, window(1, 1), window(5, 5));
  drag(d, window(1, 1), window(9, 9));
  EXPECT_TRUE(d.can_edit());
  d.key_down(key("z", "\x1a", true));
  ASSERT_EQ(d.strokes.size(), 1u);
  EXPECT_EQ(d.strokes[0].end, (Point{5, 5}));
  // A shape being dragged is not undone and does not show Undo.
  Drawing e = drawing_on();
  e.mouse_down({true, window(1, 1), 1});
  e.mouse_move({window(8, 8), true});
  EXPECT_FALSE(e.can_edit());
  e.undo();
  EXPECT_TRUE(e.drag);
  d.clear();
  EXPECT_TRUE(d.strokes.empty());
  EXPECT_FALSE(d.can_edit());
}

TEST(Drawing, CoverCaptionShowsFromThePress) {
  Drawing d = drawing_on();
  d.choose_tool(Tool::Cover);
  d.mouse_down({true, window(10, 10), 1});
  EXPECT_EQ(d.caption(), "The capture you drew on is kept as it was, so what you covered is still in that one.");
  d.finishing = true;
  d.escape_armed = true;
  EXPECT_EQ(d.caption(), "Finishing...");
}

TEST(Picker, PressesInTheSquareStripAndOutside) {
  Drawing d = drawing_on();
  d.colour_button({500, 40});
  ASSERT_TRUE(d.picker);
  d.picker->panel = {500, 50, 198, 252};
  d.picker->square = {511, 61, 176, 176};
  // In the square: saturation right, value down.
  EXPECT_TRUE(d.mouse_down({true, {511 + 88, 61 + 44}, 1}));
  EXPECT_EQ(d.picker->mode, annotate::PickerMode::Square);
  EXPECT_FLOAT_EQ(d.picker->saturation, 0.5f);
  EXPECT_FLOAT_EQ(d.picker->value, 0.75f);
  EXPECT_EQ(d.colour, annotate::rgb_of(d.picker->hue, 0.5f, 0.75f));
  // Dragging beyond the square keeps the values clamped.
  d.mouse_move({{900, 0}, true});
  EXPECT_FLOAT_EQ(d.picker->saturation, 1);
  EXPECT_FLOAT_EQ(d.picker->value, 1);
  d.mouse_up(true);
  EXPECT_EQ(d.picker->mode, annotate::PickerMode::Idle);
  // On the strip, from 6 to 28 px below the square.
  EXPECT_TRUE(d.mouse_down({true, {511 + 44, 61 + 176 + 10}, 1}));
  EXPECT_EQ(d.picker->mode, annotate::PickerMode::Strip);
  EXPECT_FLOAT_EQ(d.hue, 0.25f);
  EXPECT_EQ(d.colour, annotate::rgb_of(0.25f, 1, 1));
  EXPECT_FALSE(d.mouse_down({true, {511 + 44, 61 + 176 + 3}, 1}));  // in the gap
  EXPECT_EQ(d.picker->mode, annotate::PickerMode::Idle);
  EXPECT_FALSE(d.mouse_down({true, {505, 100}, 1}));  // left of the square
  // A press outside closes it, and the same press on the colour button does not reopen it.
  EXPECT_TRUE(d.mouse_down({true, {500, 40}, 1}));
  EXPECT_FALSE(d.picker);
  EXPECT_FALSE(d.colour_button({500, 40}));
  EXPECT_FALSE(d.picker);
  EXPECT_TRUE(d.colour_button({500, 40}));
  EXPECT_TRUE(d.picker);
}

TEST(Picker, GreysKeepTheHue) {
  Drawing d = drawing_on();
  d.hue = 0.3f;
  d.choose_swatch(0xFFFFFF);
  EXPECT_FLOAT_EQ(d.hue, 0.3f);
  const annotate::Picker white = annotate::Picker::opened_on(0xFFFFFF, 0.3f);
  EXPECT_FLOAT_EQ(white.hue, 0.3f);
  EXPECT_FLOAT_EQ(white.saturation, 0);
  EXPECT_FLOAT_EQ(white.value, 1);
  EXPECT_NEAR(annotate::Picker::opened_on(0x111111, 0.3f).value, 0.0667f, 1e-4);
  d.choose_swatch(0x5B9CF8);
  EXPECT_FLOAT_EQ(d.hue, annotate::hsv_of(0x5B9CF8).hue);
}

TEST(Hsv, ConvertsBothWays) {
  struct Case {
    float h, s, v;
    uint32_t rgb;
  };
  const Case cases[] = {
      {0, 1, 1, 0xFF0000},      {1.0f, 1, 1, 0xFF0000},  // 1.0 is red again
      {0.75f, 1, 1, 0x8000FF},                           // 127.5 rounds up
      {-0.25f, 1, 1, 0x8000FF}, {1 / 3.0f, 1, 1, 0x00FF00},   {0, 0, 1, 0xFFFFFF},
      {0.5f, 0, 0, 0x000000},   {0.5f, 0.5f, 0.5f, 0x408080},
  };
  for (const Case& c : cases) EXPECT_EQ(annotate::rgb_of(c.h, c.s, c.v), c.rgb) << c.h << " " << c.s << " " << c.v;
  EXPECT_FLOAT_EQ(annotate::hsv_of(0xE5484D).hue, 0.99469215f);
  std::mt19937 random(5);
  std::vector<uint32_t> colours;
  for (const auto& s : annotate::SWATCHES) colours.push_back(s.colour);
  for (int i = 0; i < 2000; ++i) colours.push_back(random() & 0xFFFFFF);
  for (uint32_t c : colours) {
    const annotate::Hsv v = annotate::hsv_of(c);
    EXPECT_EQ(annotate::rgb_of(v.hue, v.saturation, v.value), c) << std::hex << c;
  }
}

TEST(Segments, ArrowBarbsAndBoxSides) {
  const Stroke arrow{.text = {},
                     .start = {0, 0},
                     .end = {100, 0},
                     .font = annotate::Font::Sans,
                     .colour = 0,
                     .width = 3,
                     .kind = Tool::Arrow};
  auto s = annotate::segments(arrow);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].a, (Point{0, 0}));
  EXPECT_EQ(s[1].a, (Point{100, 0}));
  EXPECT_FLOAT_EQ(s[1].b.x, 100 - 14 * 0.90044713f);
  EXPECT_FLOAT_EQ(s[1].b.y, -14 * 0.43496552f);
  EXPECT_FLOAT_EQ(s[2].b.y, 14 * 0.43496552f);
  // The head is 4 x width once that exceeds 14, and never longer than the shaft.
  Stroke wide = arrow;
  wide.width = 5;
  EXPECT_FLOAT_EQ(annotate::segments(wide)[1].b.x, 100 - 20 * 0.90044713f);
  Stroke short_one = arrow;
  short_one.end = {10, 0};
  EXPECT_FLOAT_EQ(annotate::segments(short_one)[1].b.x, 10 - 10 * 0.90044713f);
  Stroke dot = arrow;
  dot.end = dot.start;
  EXPECT_EQ(annotate::segments(dot).size(), 1u);

  Stroke box{.text = {},
             .start = {9, 2},
             .end = {1, 8},
             .font = annotate::Font::Sans,
             .colour = 0,
             .width = 3,
             .kind = Tool::Box};
  s = annotate::segments(box);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].a, (Point{1, 2}));
  EXPECT_EQ(s[0].b, (Point{9, 2}));
  EXPECT_EQ(s[2].a, (Point{9, 8}));
  EXPECT_EQ(s[3].b, (Point{1, 2}));
  box.kind = Tool::Cover;
  EXPECT_TRUE(annotate::segments(box).empty());
}

}  // namespace
