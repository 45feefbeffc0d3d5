// Painting the marks into the picture's own pixels: anti-aliased thick lines
// by a fixed coverage rule, opaque covers snapped outward to whole pixels, and
// words from the font file's glyph outlines (FreeType). Runs off the UI
// thread on its own copies of the picture and the strokes.
#pragma once
#include <QImage>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "annotate/drawing.h"

namespace annotate {

// What a burn could not paint.
enum class Lost : uint8_t { NoFont, MissingGlyphs };
std::string_view lost_message(Lost lost);
// NoFont wins over MissingGlyphs, which is kept only when nothing is yet.
void record(std::optional<Lost>& lost, Lost what);

// The pixels of an RGBA8888 picture.
struct Pixels {
  uint8_t* bits = nullptr;
  int64_t width = 0, height = 0, stride = 0;
  static Pixels of(QImage& image);  // detaches; image must be RGBA8888
};

// Blends one pixel with `rgb` at coverage `a` (clamped to 0..1): each colour
// channel round(a x colour + (1 - a) x old), alpha never lower than
// round(255 x a). Pixels outside the picture are left alone.
void blend(Pixels& picture, int64_t x, int64_t y, uint32_t rgb, float a);

// The coverage of pixel (x, y) by a segment of width 2 x hw: at the pixel's
// centre, clamp(hw + 0.5 - distance to the segment, 0, 1).
float coverage(const Segment& s, float hw, int64_t x, int64_t y);

// Blends one segment of width `width` in: each row visits only the pixels
// its coverage can reach.
void thick_line(Pixels& picture, const Segment& s, float width, uint32_t rgb);

// An opaque rectangle, its edges moved outward to whole pixels.
void cover(Pixels& picture, const Stroke& stroke);

// The font files of one burn, one slot per family, each loaded at most once.
class FontSlots {
 public:
  FontSlots();
  ~FontSlots();
  FontSlots(const FontSlots&) = delete;
  FontSlots& operator=(const FontSlots&) = delete;
  struct Imp;
  std::unique_ptr<Imp> imp;
};

// Paints one Text stroke from its family's font file.
void burn_words(Pixels& picture, const Stroke& stroke, FontSlots& fonts, std::optional<Lost>& lost);

struct Burnt {
  QImage picture;
  std::optional<Lost> lost;
};
// Every stroke in drawing order, later over earlier.
Burnt burn(QImage picture, const std::vector<Stroke>& strokes);

// The reference the burn's tests and its benchmark measure against.
namespace testing {
// The same segment by visiting every pixel of its box: the reference the
// row walk must equal byte for byte.
void thick_line_whole_box(Pixels& picture, const Segment& s, float width, uint32_t rgb);
}  // namespace testing

}  // namespace annotate
