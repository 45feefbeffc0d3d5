/*
 * Paints a list of strokes permanently into a picture and reports whether any words could not be
 * drawn as typed. burn makes the picture RGBA8888, takes a raw Pixels view of it and paints the
 * strokes in list order, so a later one lies over an earlier one. Lines are narrowed to a box,
 * then to an x range per row, and only then judged pixel by pixel by coverage. Words go through
 * FreeType, whose spans land in the same pixels; the faces opened for them are kept in a FontSlots
 * that lasts for one burn.
 */
#include "annotate/burn.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <string>

#include "annotate/fonts.h"
#include "services/log.h"

namespace annotate {

namespace {
// Squared segment lengths up to this count as zero, which keeps coverage from dividing by nothing.
constexpr float EPSILON = 1.1920929e-7f;
}

std::string_view lost_message(Lost lost) {
  switch (lost) {
    case Lost::NoFont: return "The shapes were saved, but the words were not: no font to draw them with.";
    case Lost::MissingGlyphs: return "Some letters are not what you typed: this font does not have them.";
  }
  // Reached only by a value outside the enum; the message is then empty.
  return {};
}

// Keeps the graver of two losses: NoFont replaces whatever is there, while MissingGlyphs is noted
// only when nothing is, so the order of the strokes does not change the result.
void record(std::optional<Lost>& lost, Lost what) {
  if (what == Lost::NoFont) lost = Lost::NoFont;
  else if (!lost) lost = what;
}

// bits() detaches an image that shares its data, so painting does not reach other copies. The view
// owns nothing and holds only while the image lives and keeps this buffer.
Pixels Pixels::of(QImage& image) {
  return {image.bits(), image.width(), image.height(), int64_t(image.bytesPerLine())};
}

namespace {
// Rounds a value in [0, 2^23) to the nearest integer, halves away from zero:
// what std::round gives there, without the library call.
inline float round_up_half(float v) {
  // The cast truncates, which equals floor only for values that are not negative: 2.5 gives 2, the
  // rest 0.5 rounds it up to 3.
  const float whole = float(int32_t(v));
  return v - whole >= 0.5f ? whole + 1 : whole;
}
}  // namespace

// Mixes one pixel with the colour and does its own bounds check, so callers may pass positions
// outside the picture. Black under a 255 channel at a = 0.5 gives 127.5, stored as 128.
void blend(Pixels& p, int64_t x, int64_t y, uint32_t rgb, float a) {
  a = std::clamp(a, 0.0f, 1.0f);
  if (x < 0 || y < 0 || x >= p.width || y >= p.height || a <= 0) return;
  uint8_t* px = p.bits + y * p.stride + x * 4;
  const float keep = 1 - a;
  for (int c = 0; c < 3; ++c) {
    const float colour = float((rgb >> (16 - 8 * c)) & 0xFF);
    px[c] = uint8_t(std::min(round_up_half(a * colour + keep * float(px[c])), 255.0f));
  }
  // Alpha is only ever raised: an opaque pixel stays opaque under a faint edge.
  px[3] = uint8_t(std::max(float(px[3]), std::min(round_up_half(255 * a), 255.0f)));
}

// Coverage falls from 1 to 0 over one pixel of distance between the pixel's centre and the nearest
// point of the segment. With hw = 2, a distance of 1.5 gives 1, 2 gives 0.5 and 2.5 gives 0.
float coverage(const Segment& s, float hw, int64_t x, int64_t y) {
  const float cx = float(x) + 0.5f, cy = float(y) + 0.5f;
  const float abx = s.b.x - s.a.x, aby = s.b.y - s.a.y;
  const float len2 = abx * abx + aby * aby;
  float t = len2 <= EPSILON ? 0.0f : ((cx - s.a.x) * abx + (cy - s.a.y) * aby) / len2;
  // Holding t within the segment makes distances past an end count from that end, which rounds the
  // caps; a segment without length becomes a dot.
  t = std::clamp(t, 0.0f, 1.0f);
  const float dx = cx - (s.a.x + t * abx), dy = cy - (s.a.y + t * aby);
  return std::clamp(hw + 0.5f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
}

namespace {

// The pixel box a segment may touch: its bounding box widened by hw + 1 and
// cut to the picture; x0 <= x < x1, y0 <= y < y1.
struct Box {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Box box_of(const Pixels& p, const Segment& s, float hw) {
  const float grow = hw + 1;
  const float lx = std::floor(std::min(s.a.x, s.b.x) - grow), hx = std::ceil(std::max(s.a.x, s.b.x) + grow);
  const float ly = std::floor(std::min(s.a.y, s.b.y) - grow), hy = std::ceil(std::max(s.a.y, s.b.y) + grow);
  // Infinite or NaN coordinates cannot be cast to an integer, so such a segment gets an empty box
  // and paints nothing.
  if (!std::isfinite(lx) || !std::isfinite(hx) || !std::isfinite(ly) || !std::isfinite(hy)) return {};
  // Clamped while still a float, so a huge coordinate is in range before the cast.
  auto cut = [](float v, int64_t limit) { return int64_t(std::clamp(v, 0.0f, float(limit))); };
  return {cut(lx, p.width), cut(ly, p.height), cut(hx, p.width), cut(hy, p.height)};
}

// The x range of row centre `cy` inside the capsule of radius r around the
// segment, or none. Computed a little wide, so that no pixel with coverage
// is left out; the pixels are then judged by the exact rule.
std::optional<std::pair<double, double>> row_reach(const Segment& s, double r, double cy) {
  // The capsule is two discs and the rectangle between them; lo and hi grow to take in each part
  // the row crosses.
  double lo = INFINITY, hi = -INFINITY;
  for (const Point& end : {s.a, s.b}) {
    const double dy = cy - end.y;
    if (std::abs(dy) < r) {
      const double half = std::sqrt(r * r - dy * dy);
      lo = std::min(lo, end.x - half);
      hi = std::max(hi, end.x + half);
    }
  }
  const double abx = double(s.b.x) - s.a.x, aby = double(s.b.y) - s.a.y;
  const double length = std::sqrt(abx * abx + aby * aby);
  if (length > 0) {
    const double ux = abx / length, uy = aby / length, ry = cy - s.a.y;
    // along(x) = ux * (x - a.x) + uy * ry in [0, length];
    // across(x) = uy * (x - a.x) - ux * ry in [-r, r].
    double from = -INFINITY, to = INFINITY;
    // Narrows from..to to the x offsets where low <= k * x + c <= high. For a segment from (5, 5)
    // to (15, 5) with r = 2 and cy = 6.5, the first call gives 0 to 10 and the second has k = 0
    // and c = -1.5, which passes; the discs then widen x from 5..15 to about 3.68..16.32.
    auto within = [&](double k, double c, double low, double high) {
      if (std::abs(k) < 1e-12) {
        // With k near zero the condition is the same for the whole row. The reversed infinities
        // survive the max and min of a later call, so a failed row stays failed.
        if (c < low || c > high) from = INFINITY, to = -INFINITY;
        return;
      }
      double a = (low - c) / k, b = (high - c) / k;
      if (a > b) std::swap(a, b);
      from = std::max(from, a);
      to = std::min(to, b);
    };
    within(ux, uy * ry, 0, length);
    within(uy, -ux * ry, -r, r);
    if (from <= to) {
      lo = std::min(lo, s.a.x + from);
      hi = std::max(hi, s.a.x + to);
    }
  }
  if (lo > hi) return std::nullopt;
  return std::pair{lo, hi};
}

}  // namespace

void thick_line(Pixels& p, const Segment& s, float width, uint32_t rgb) {
  const float hw = width / 2;
  const Box box = box_of(p, s, hw);
  if (box.empty()) return;
  // Coverage ends at hw + 0.5; the small extra absorbs the difference between this double
  // arithmetic and the float rule.
  const double reach = double(hw) + 0.5 + 0.01;
  // Pixels whose centres lie this close to the segment have full coverage
  // beyond any rounding of the exact rule: they take the colour, opaque,
  // which is what blending them at full coverage gives.
  const double solid = double(hw) - 0.5 - 0.01;
  const uint8_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  for (int64_t y = box.y0; y < box.y1; ++y) {
    const double cy = double(y) + 0.5;
    const auto span = row_reach(s, reach, cy);
    if (!span) continue;
    // Pixel x has its centre at x + 0.5; two pixels to spare on each side.
    const int64_t from = std::max(box.x0, int64_t(std::floor(span->first - 0.5)) - 2);
    const int64_t to = std::min(box.x1, int64_t(std::ceil(span->second - 0.5)) + 3);
    // An empty solid range, kept when the line is too thin to have a full core or the row misses
    // it; every pixel then goes through coverage.
    int64_t solid_from = to, solid_to = to;
    if (solid > 0)
      if (const auto inner = row_reach(s, solid, cy)) {
        // A capsule is convex, so all centres between the two inner ends are inside it too. One
        // more pixel is given up on each side as slack for rounding.
        solid_from = std::clamp(int64_t(std::ceil(inner->first - 0.5)) + 1, from, to);
        solid_to = std::clamp(int64_t(std::floor(inner->second - 0.5)) - 1, solid_from, to);
      }
    uint8_t* px = p.bits + y * p.stride + from * 4;
    for (int64_t x = from; x < to; ++x, px += 4) {
      if (x >= solid_from && x < solid_to) {
        px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
        continue;
      }
      const float c = coverage(s, hw, x, y);
      if (c >= 1) px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
      else if (c > 0) blend(p, x, y, rgb, c);
    }
  }
}

// Judges every pixel of the box with coverage, without row ranges or a solid core, and so gives a
// plain result to compare thick_line with. Both share box_of and coverage, so a change there
// shifts both alike.
void testing::thick_line_whole_box(Pixels& p, const Segment& s, float width, uint32_t rgb) {
  const float hw = width / 2;
  const Box box = box_of(p, s, hw);
  for (int64_t y = box.y0; y < box.y1; ++y)
    for (int64_t x = box.x0; x < box.x1; ++x) {
      const float c = coverage(s, hw, x, y);
      if (c > 0) blend(p, x, y, rgb, c);
    }
}

// Fills the rectangle between two corners given in any order, rounding outwards so that partly
// touched pixels are filled whole: x from 10.2 to 20.1 fills columns 10 to 20. The colour is
// written opaque, not blended, so nothing of the old pixel enters the new one.
void cover(Pixels& p, const Stroke& s) {
  auto cut = [](float v, int64_t limit) {
    return std::isfinite(v) ? int64_t(std::clamp(v, 0.0f, float(limit))) : int64_t(0);
  };
  const int64_t x0 = cut(std::floor(std::min(s.start.x, s.end.x)), p.width);
  const int64_t x1 = cut(std::ceil(std::max(s.start.x, s.end.x)), p.width);
  const int64_t y0 = cut(std::floor(std::min(s.start.y, s.end.y)), p.height);
  const int64_t y1 = cut(std::ceil(std::max(s.start.y, s.end.y)), p.height);
  const uint8_t r = (s.colour >> 16) & 0xFF, g = (s.colour >> 8) & 0xFF, b = s.colour & 0xFF;
  for (int64_t y = y0; y < y1; ++y) {
    uint8_t* px = p.bits + y * p.stride + x0 * 4;
    for (int64_t x = x0; x < x1; ++x, px += 4) px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
  }
}

// ---- Words ----

struct FontSlots::Imp {
  enum class State { NotTried, Unavailable, Loaded };
  struct Slot {
    State state = State::NotTried;
    std::string bytes;  // FreeType reads the face from here
    FT_Face face = nullptr;
  };
  FT_Library library = nullptr;
  std::array<Slot, 3> family;

  // Faces must go before the library, which would otherwise free them first. The slots' bytes are
  // still alive here, since members are destroyed after this body.
  ~Imp() {
    for (Slot& s : family)
      if (s.face) FT_Done_Face(s.face);
    if (library) FT_Done_FreeType(library);
  }
};

FontSlots::FontSlots() : imp(std::make_unique<Imp>()) {}
// Defined where Imp is complete, as unique_ptr needs in order to delete it.
FontSlots::~FontSlots() = default;

namespace {

std::string freetype_error(FT_Error code) {
  // FreeType returns null here when it was built without its error texts.
  if (const char* text = FT_Error_String(code)) return text;
  return fmt::format("FreeType error {}", int(code));
}

// The face of `family` for this burn, or null; a number past the last
// family takes the last one's slot.
FT_Face font_of(FontSlots::Imp& fonts, Font family) {
  using State = FontSlots::Imp::State;
  const unsigned index = std::min(unsigned(family), unsigned(Font::Serif));
  auto& slot = fonts.family[index];
  if (slot.state == State::Loaded) return slot.face;
  if (slot.state == State::Unavailable) return nullptr;
  // Set before the attempt, so each early return below leaves the failure remembered: later texts
  // in this burn neither read the file nor log again.
  slot.state = State::Unavailable;
  const auto file = face(Font(index));
  if (!file) return nullptr;
  const std::string path = file->first.string();
  std::ifstream in(file->first, std::ios::binary);
  if (in) slot.bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (!in && !in.eof()) {
    paths::log(fmt::format("cannot paint text with {}: {}", path, std::strerror(errno ? errno : EIO)));
    return nullptr;
  }
  if (!fonts.library) {
    if (FT_Error e = FT_Init_FreeType(&fonts.library)) {
      fonts.library = nullptr;
      paths::log(fmt::format("cannot paint text with {}: {}", path, freetype_error(e)));
      return nullptr;
    }
  }
  FT_Face f = nullptr;
  FT_Error e = FT_New_Memory_Face(fonts.library, reinterpret_cast<const FT_Byte*>(slot.bytes.data()),
                                  FT_Long(slot.bytes.size()), 0, &f);
  // Without a Unicode map every letter counts as missing; a font without
  // outlines cannot be painted at any size.
  if (!e) (void)FT_Select_Charmap(f, FT_ENCODING_UNICODE);
  if (!e && !FT_IS_SCALABLE(f)) e = FT_Err_Invalid_File_Format;
  if (e) {
    // A face that opened but has no outlines is still held and must be closed.
    if (f) FT_Done_Face(f);
    paths::log(fmt::format("cannot paint text with {}: {}", path, freetype_error(e)));
    return nullptr;
  }
  slot.face = f;
  slot.state = State::Loaded;
  return f;
}

// The scalar values of a UTF-8 text; a broken sequence gives U+FFFD.
std::vector<uint32_t> scalars(const std::string& text) {
  std::vector<uint32_t> out;
  const QString s = QString::fromStdString(text);
  for (uint32_t c : s.toUcs4()) out.push_back(c);
  return out;
}

struct SpanTarget {
  Pixels* picture;
  uint32_t rgb;
};

// Called by FreeType with the spans of one scanline. Raster line y covers y to y + 1 upward, so
// line -1 is picture row 0 and line -5 is row 4.
void paint_spans(int y, int count, const FT_Span* spans, void* user) {
  auto* t = static_cast<SpanTarget*>(user);
  const int64_t row = -int64_t(y) - 1;  // the raster's y grows upward
  if (row < 0 || row >= t->picture->height) return;
  const uint8_t r = (t->rgb >> 16) & 0xFF, g = (t->rgb >> 8) & 0xFF, b = t->rgb & 0xFF;
  for (int i = 0; i < count; ++i) {
    const int64_t x0 = spans[i].x;
    if (spans[i].coverage == 255 && x0 >= 0 && x0 + spans[i].len <= t->picture->width) {
      // Full coverage blends to the colour itself, opaque.
      uint8_t* px = t->picture->bits + row * t->picture->stride + x0 * 4;
      for (int k = 0; k < spans[i].len; ++k, px += 4) px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
      continue;
    }
    // Partial coverage, and full spans that cross the picture's edge, go through blend, which
    // drops the pixels outside.
    for (int k = 0; k < spans[i].len; ++k) blend(*t->picture, x0 + k, row, t->rgb, float(spans[i].coverage) / 255.0f);
  }
}

}  // namespace

void burn_words(Pixels& picture, const Stroke& stroke, FontSlots& fonts, std::optional<Lost>& lost) {
  FT_Face f = font_of(*fonts.imp, stroke.font);
  if (!f) {
    record(lost, Lost::NoFont);
    return;
  }
  const double px = text_px(stroke);
  const double scale = px / f->units_per_EM;
  const double ascent = f->ascender * scale, descent = f->descender * scale;
  // Centres the font's ascent-to-descent height in a line px tall. With px = 20, ascent 18 and
  // descent -6 the height is 24, so the baseline is start.y + 18 - 2.
  const double baseline = stroke.start.y + ascent + (px - (ascent - descent)) / 2;
  double pen = stroke.start.x;
  FT_UInt previous = 0;
  bool first = true;
  SpanTarget target{&picture, stroke.colour};
  for (uint32_t c : scalars(stroke.text)) {
    FT_UInt glyph = FT_Get_Char_Index(f, c);
    if (glyph == 0 && c != 0x20) record(lost, Lost::MissingGlyphs);
    if (!first && FT_HAS_KERNING(f)) {
      FT_Vector kern{};
      // Kerning comes in font units and must move the pen before the outline is placed.
      if (FT_Get_Kerning(f, previous, glyph, FT_KERNING_UNSCALED, &kern) == 0) pen += double(kern.x) * scale;
    }
    first = false;
    previous = glyph;
    // Outlines are loaded in font units and placed at the fractional pen position. A glyph without
    // points, such as a space, skips the painting but still advances.
    if (FT_Load_Glyph(f, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP) == 0 &&
        f->glyph->format == FT_GLYPH_FORMAT_OUTLINE && f->glyph->outline.n_points > 0) {
      FT_Outline& outline = f->glyph->outline;
      // Font units to the raster's 26.6 pixels, y upward (picture y = -raster y).
      for (int i = 0; i < outline.n_points; ++i) {
        FT_Vector& v = outline.points[i];
        // Changes the glyph slot's own outline, which the next load replaces. A pen at 10.25
        // becomes 656 in 64ths of a pixel.
        v.x = FT_Pos(std::llround((pen + double(v.x) * scale) * 64));
        v.y = FT_Pos(std::llround((double(v.y) * scale - baseline) * 64));
      }
      FT_Raster_Params params{};
      params.source = &outline;
      params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
      params.gray_spans = paint_spans;
      params.user = &target;
      // The clip box is in whole pixels, with the picture lying below y = 0. A span's x is a
      // 16-bit short, hence the limit on the width.
      params.clip_box = {0, FT_Pos(-picture.height), FT_Pos(std::min<int64_t>(picture.width, 32767)), 0};
      FT_Outline_Render(fonts.imp->library, &outline, &params);
    }
    FT_Fixed advance = 0;
    if (FT_Get_Advance(f, glyph, FT_LOAD_NO_SCALE, &advance) == 0) pen += double(advance) * scale;
  }
}

Burnt burn(QImage picture, const std::vector<Stroke>& strokes) {
  // The painting code writes four bytes per pixel in the order R, G, B, A. Converting may replace
  // the buffer, so it comes before the Pixels view is taken.
  if (picture.format() != QImage::Format_RGBA8888) picture = picture.convertToFormat(QImage::Format_RGBA8888);
  Pixels pixels = Pixels::of(picture);
  FontSlots fonts;
  std::optional<Lost> lost;
  for (const Stroke& s : strokes) {
    switch (s.kind) {
      case Tool::Box:
      case Tool::Arrow:
      case Tool::Line:
        // Segments are blended one by one, so an edge pixel shared by two of them is blended
        // twice.
        for (const Segment& seg : segments(s)) thick_line(pixels, seg, s.width, s.colour);
        break;
      case Tool::Cover: cover(pixels, s); break;
      case Tool::Text: burn_words(pixels, s, fonts, lost); break;
    }
  }
  return {std::move(picture), lost};
}

}  // namespace annotate
