/*
 * Turns a grab of the screen into the blurred, tinted picture a corner card is drawn on, and
 * controls how long that picture lasts. The grab is shrunk to quarter size, blurred, mixed with
 * the panel colour until the card's text reads over it, then enlarged again. The result carries
 * the palette and glass setting it was made with, so a painter can check that it still fits. A
 * timer later fades it or drops it outright, and the colours drawn on glass blend back to the
 * plain ones during the fade.
 */
#include "cards/frost.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "base/duration.h"
#include "capture/capture.h"
#include "cards/later.h"
#include "kit/kit.h"
#include "services/palette.h"
#include "services/log.h"

using settings::Glass;

namespace frost {

using theme::Opaque;
using theme::Translucent;

namespace {

// sRGB to linear, the WCAG 2.x way; filled once, safe from any thread.
const std::array<float, 256>& linear() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const double v = i / 255.0;
      // Bytes 0 to 10 take the straight segment (10 / 255 is about 0.0392), 11 and up the power
      // curve.
      t[size_t(i)] = float(v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return t;
  }();
  return table;
}

// Rounds, then clamps, so a result outside the byte range is held at 0 or 255 instead of wrapping.
// The saturation step in colour_pass depends on this.
uint8_t to_byte(double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }
// A share of 0 keeps c and 1 gives q: 200 mixed toward 20 by 0.1 is 182.
uint8_t mix_byte(uint8_t c, uint8_t q, float s) { return to_byte(c + double(s) * (double(q) - c)); }

float luminance_of(uint8_t r, uint8_t g, uint8_t b) {
  const auto& l = linear();
  return 0.2126f * l[r] + 0.7152f * l[g] + 0.0722f * l[b];
}

float contrast(float a, float b) { return (std::max(a, b) + 0.05f) / (std::min(a, b) + 0.05f); }

// The smaller contrast, over 4.5, of a colour with the reading's two texts.
float pixel_contrast(uint8_t r, uint8_t g, uint8_t b, const Reading& reading) {
  const float l = luminance_of(r, g, b);
  return std::min(contrast(l, reading.first_luminance), contrast(l, reading.second_luminance)) / 4.5f;
}

// Mixes with the same byte rounding as the tint in colour_pass, so the search in panel_share
// measures colours as they would be stored.
float mixed_contrast(uint8_t r, uint8_t g, uint8_t b, float share, const Reading& reading) {
  return pixel_contrast(mix_byte(r, reading.panel[0], share), mix_byte(g, reading.panel[1], share),
                        mix_byte(b, reading.panel[2], share), reading);
}

uint8_t red(uint32_t rgb) { return uint8_t(rgb >> 16); }
uint8_t green(uint32_t rgb) { return uint8_t(rgb >> 8); }
uint8_t blue(uint32_t rgb) { return uint8_t(rgb); }

bool dark_panel(uint32_t panel) { return luminance(panel) < 0.18f; }

// Counting starts at 1, so the default identity 0 never matches a made picture. The counter is
// atomic because backdrops may be made on several threads.
uint64_t next_identity() {
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}

// ---- picture steps ----

// Box-averaging downscale of a BGRA picture.
QImage box_down(const QImage& src, int dw, int dh) {
  QImage out(dw, dh, QImage::Format_RGB32);
  const int w = src.width(), h = src.height();
  for (int y = 0; y < dh; ++y) {
    // The 64-bit product cannot overflow for large pictures, and the max gives each output row at
    // least one source row, so the divisor below is never 0. Ten rows shrunk to two average rows
    // 0-4 and 5-9.
    const int y0 = int(int64_t(y) * h / dh), y1 = std::max(y0 + 1, int(int64_t(y + 1) * h / dh));
    auto* line = reinterpret_cast<uint8_t*>(out.scanLine(y));
    for (int x = 0; x < dw; ++x) {
      const int x0 = int(int64_t(x) * w / dw), x1 = std::max(x0 + 1, int(int64_t(x + 1) * w / dw));
      uint64_t sum[3] = {0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        const auto* s = reinterpret_cast<const uint8_t*>(src.constScanLine(sy)) + size_t(x0) * 4;
        for (int sx = x0; sx < x1; ++sx, s += 4) {
          sum[0] += s[0];
          sum[1] += s[1];
          sum[2] += s[2];
        }
      }
      const uint64_t n = uint64_t(x1 - x0) * uint64_t(y1 - y0);
      uint8_t* d = line + size_t(x) * 4;
      for (int c = 0; c < 3; ++c) d[c] = uint8_t((sum[c] + n / 2) / n);
      d[3] = 255;
    }
  }
  return out;
}

// One box pass of radius r along rows (step 4 bytes) or columns (step one
// line), the edge pixels repeated beyond the picture.
void box_pass(uint8_t* data, int count, int lines, ptrdiff_t step, ptrdiff_t line_step, int r,
              std::vector<uint8_t>& scratch) {
  if (r <= 0) return;
  scratch.resize(size_t(count) * 3);
  const int width = 2 * r + 1;
  for (int l = 0; l < lines; ++l) {
    uint8_t* base = data + l * line_step;
    // The line is copied first because the averages are written back in place while the sliding
    // window still needs the original values to its left.
    for (int i = 0; i < count; ++i)
      for (int c = 0; c < 3; ++c) scratch[size_t(i) * 3 + c] = base[i * step + c];
    auto at = [&](int i, int c) { return int(scratch[size_t(std::clamp(i, 0, count - 1)) * 3 + c]); };
    for (int c = 0; c < 3; ++c) {
      int sum = 0;
      for (int i = -r; i <= r; ++i) sum += at(i, c);
      for (int i = 0; i < count; ++i) {
        base[i * step + c] = uint8_t((sum + width / 2) / width);
        // Slides the window one pixel on, so the cost does not grow with the radius. With r = 1
        // and values 10, 20, 60 the sums are 40, 90 and 140, which round to 13, 30 and 47.
        sum += at(i + r + 1, c) - at(i - r, c);
      }
    }
  }
}

// A Gaussian of `sigma` approximated by three box blurs.
void blur(QImage& image, double sigma) {
  if (sigma <= 0) return;
  constexpr int n = 3;
  // Picks two neighbouring odd box widths and how many of the three passes use the smaller one.
  // For sigma 5 the ideal width is about 10.05, so wl is 9 and wu 11; m_ideal is 1.5, so two
  // passes have radius 4 and one radius 5.
  const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int wl = int(std::floor(ideal));
  if (wl % 2 == 0) --wl;
  const int wu = wl + 2;
  const double m_ideal = (12 * sigma * sigma - n * wl * wl - 4.0 * n * wl - 3.0 * n) / (-4.0 * wl - 4);
  const long m = std::lround(m_ideal);
  std::vector<uint8_t> scratch;
  uint8_t* data = image.bits();
  const ptrdiff_t bpl = image.bytesPerLine();
  for (int i = 0; i < n; ++i) {
    const int r = ((i < m ? wl : wu) - 1) / 2;
    box_pass(data, image.width(), image.height(), 4, bpl, r, scratch);
    // The same pass runs down the columns with the counts and the two strides swapped.
    box_pass(data, image.height(), image.width(), bpl, 4, r, scratch);
  }
}

// Bilinear resize with pixel centres aligned and edges held; weights in
// 1/256 steps, worked out once per row and per column.
QImage bilinear(const QImage& src, int w, int h) {
  QImage out(w, h, QImage::Format_RGB32);
  const int sw = src.width(), sh = src.height();
  struct Tap {
    int i0, i1, t;  // the two source indices and the weight of the second (0..256)
  };
  auto taps = [](int n, int sn) {
    std::vector<Tap> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Maps the centre of an output pixel into the source. Going from 2 pixels to 8, output 2
      // lands at 0.125 (index 0, weight 32), while output 0 would land at -0.375 and is held at
      // the edge.
      const double f = std::clamp((i + 0.5) * sn / n - 0.5, 0.0, double(sn - 1));
      const int i0 = int(f);
      v[size_t(i)] = {i0, std::min(i0 + 1, sn - 1), int(std::lround((f - i0) * 256))};
    }
    return v;
  };
  const std::vector<Tap> xs = taps(w, sw), ys = taps(h, sh);
  for (int y = 0; y < h; ++y) {
    const Tap ty = ys[size_t(y)];
    const auto* r0 = reinterpret_cast<const uint8_t*>(src.constScanLine(ty.i0));
    const auto* r1 = reinterpret_cast<const uint8_t*>(src.constScanLine(ty.i1));
    auto* d = reinterpret_cast<uint8_t*>(out.scanLine(y));
    for (int x = 0; x < w; ++x, d += 4) {
      const Tap tx = xs[size_t(x)];
      const uint8_t *a = r0 + tx.i0 * 4, *b = r0 + tx.i1 * 4, *c = r1 + tx.i0 * 4, *e = r1 + tx.i1 * 4;
      for (int k = 0; k < 3; ++k) {
        const int top = a[k] * (256 - tx.t) + b[k] * tx.t;
        const int bottom = c[k] * (256 - tx.t) + e[k] * tx.t;
        // The two weightings multiply to 65536, hence the shift by 16; adding half of that rounds.
        // The largest sum still fits an int.
        d[k] = uint8_t((top * (256 - ty.t) + bottom * ty.t + (1 << 15)) >> 16);
      }
      d[3] = 255;
    }
  }
  return out;
}

// Gives 0 inside the box and on its edges, otherwise the straight-line distance in quarter-size
// pixels.
float box_distance(const Shadow::Box& b, int64_t col, int64_t row) {
  const int64_t dx = std::max({b.x0 - col, col - b.x1, int64_t{0}});
  const int64_t dy = std::max({b.y0 - row, row - b.y1, int64_t{0}});
  return std::hypot(float(dx), float(dy));
}

// Weight 1 inside a line's box, falling smoothly to 0 at `fade` pixels away; halfway it is 0.5.
// Without a box of this ink the distance stays huge and the weight is 0. `fade` must be above 0.
float guard_weight(const Shadow& shadow, Ink ink, int64_t col, int64_t row, float fade) {
  float d = std::numeric_limits<float>::max();
  for (const auto& b : shadow.boxes)
    if (b.ink == ink) d = std::min(d, box_distance(b, col, row));
  if (d <= 0) return 1;
  const float s = std::max(1 - d / fade, 0.0f);
  return s * s * (3 - 2 * s);
}

void colour_pass(QImage& small, const Layout& layout, Glass glass, float scale, const Colours& k) {
  const uint32_t P = k.panel;
  const uint8_t pr = red(P), pg = green(P), pb = blue(P);
  const int w = small.width(), h = small.height();
  auto tint = [&](uint8_t* px, float s) {
    px[2] = mix_byte(px[2], pr, s);
    px[1] = mix_byte(px[1], pg, s);
    px[0] = mix_byte(px[0], pb, s);
  };
  // panel_share expects red in the lowest byte, while the picture stores blue first.
  auto packed = [](const uint8_t* px) { return uint32_t(px[2]) | uint32_t(px[1]) << 8 | uint32_t(px[0]) << 16; };
  if (glass == Glass::Subtle) {
    const Reading reading = Reading::of({P, k.text, k.second_text}, 0.35f, 1.5f);
    // Rows well above the text band get a fixed light tint. For the preview at scale 1, 174 / 4
    // floors to 43, so rows 0 to 41 take it; for the toast the limit is 0 and no row does.
    const int64_t limit = std::max<int64_t>(int64_t(std::floor(layout.top * scale / 4)), 1) - 1;
    for (int y = 0; y < h; ++y) {
      auto* px = reinterpret_cast<uint8_t*>(small.scanLine(y));
      for (int x = 0; x < w; ++x, px += 4) {
        tint(px, y < limit ? 0.15f : panel_share(packed(px), reading));
        px[3] = 255;
      }
    }
    return;
  }
  // Each ink gets its own reading with its colour in both text slots, so a pixel is judged only
  // against the text near it. Base 0 leaves readable pixels alone, and target 1.2 means a contrast
  // of 5.4:1.
  const Reading r0 = Reading::of({P, k.text, k.text}, 0.0f, 1.2f);
  const Reading r1 = Reading::of({P, k.second_text, k.second_text}, 0.0f, 1.2f);
  const Shadow shadow = Shadow::of(layout.lines, scale);
  const int64_t edge = int64_t(std::floor(layout.top * scale / 4 + 0.5f));
  // The lower bound of 1 keeps guard_weight from dividing by zero.
  const float fade = std::max(layout.fade * scale / 4, 1.0f);
  for (int y = 0; y < h; ++y) {
    auto* px = reinterpret_cast<uint8_t*>(small.scanLine(y));
    for (int x = 0; x < w; ++x, px += 4) {
      // The grey value is taken once, before the channels change. Red 200 with green and blue 100
      // gives about 121, so red overshoots to 271 and is held at 255 while the others drop to 81.
      const double Y = 0.2126 * px[2] + 0.7152 * px[1] + 0.0722 * px[0];
      for (int c = 0; c < 3; ++c) px[c] = to_byte(Y + 1.9 * (px[c] - Y));
      for (int c = 0; c < 3; ++c) px[c] = mix_byte(px[c], 255, 0.08f);
      if (y >= edge) tint(px, 0.1f);
      float share = 0;
      const float w0 = guard_weight(shadow, Ink::Primary, x, y, fade);
      if (w0 > 0) share = w0 * std::max(panel_share(packed(px), r0), 0.0f);
      const float w1 = guard_weight(shadow, Ink::Secondary, x, y, fade);
      // Adds only what the second ink needs beyond the share already chosen: with share 0.2, a
      // need of 0.6 and weight 0.5 the result is 0.4. Both needs are measured before the single
      // tint below.
      if (w1 > 0) share = share + w1 * std::max(panel_share(packed(px), r1) - share, 0.0f);
      if (share > 0) tint(px, share);
      px[3] = 255;
    }
  }
}

}  // namespace

// Top 0 makes the whole toast a text band.
const Layout& toast_layout() {
  static const Layout l{{{10, 14, 326, 32, Ink::Secondary}, {10, 32, 326, 48, Ink::Secondary}}, 0, 10};
  return l;
}

const Layout& preview_layout() {
  static const Layout l{{{10, 184, 150, 201, Ink::Primary}}, 174, 14};
  return l;
}

Shadow Shadow::of(const std::vector<Line>& lines, float scale) {
  // Each line grows by 2 points, is scaled to quarter size and rounded outward, then gains one
  // more pixel. The preview's line at scale 1 becomes columns 1 to 39 and rows 44 to 52. Boxes may
  // reach past the picture, as only distances to them are measured.
  Shadow s;
  for (const Line& l : lines)
    s.boxes.push_back({int64_t(std::floor((l.x0 - 2) * scale / 4)) - 1, int64_t(std::floor((l.y0 - 2) * scale / 4)) - 1,
                       int64_t(std::ceil((l.x1 + 2) * scale / 4)) + 1, int64_t(std::ceil((l.y1 + 2) * scale / 4)) + 1,
                       l.ink});
  return s;
}

float luminance(uint32_t rgb) { return luminance_of(red(rgb), green(rgb), blue(rgb)); }

Reading Reading::of(std::array<uint32_t, 3> colours, float base, float target) {
  Reading r;
  r.first_luminance = luminance(colours[1]);
  r.second_luminance = luminance(colours[2]);
  r.base = base;
  r.target = target;
  r.panel = {red(colours[0]), green(colours[0]), blue(colours[0])};
  auto tinted = [&](uint8_t v) {
    return pixel_contrast(mix_byte(v, r.panel[0], base), mix_byte(v, r.panel[1], base), mix_byte(v, r.panel[2], base),
                          r);
  };
  // The worse result of pure white and pure black at the base share marks the low end of the scale
  // panel_share uses. The luminances and panel must be set before this.
  r.floor = std::min(tinted(255), tinted(0));
  return r;
}

float panel_share(uint32_t pixel, const Reading& reading) {
  const uint8_t r = uint8_t(pixel), g = uint8_t(pixel >> 8), b = uint8_t(pixel >> 16);
  const float c0 = mixed_contrast(r, g, b, reading.base, reading);
  if (c0 >= reading.target) return reading.base;
  const float t =
      std::clamp((c0 - reading.floor) / std::max(reading.target - reading.floor, 1.1920929e-7f), 0.0f, 1.0f);
  // The goal rises with the contrast the pixel already has, so the tint changes gradually instead
  // of jumping at the target. With target 1.5, a pixel halfway up from the floor aims for 1.27.
  const float goal = 1.04f + (reading.target - 1.04f) * t;
  float lo = reading.base, hi = 1.0f;
  for (int i = 0; i < 8; ++i) {
    const float mid = (lo + hi) / 2;
    if (mixed_contrast(r, g, b, mid, reading) < goal) lo = mid;
    else hi = mid;
  }
  // The upper end is either a share that was tested and met the goal or the full panel colour;
  // eight halvings narrow the range to 1/256 of its start.
  return hi;
}

Colours palette_colours() {
  const auto& p = theme::active();
  return {theme::value(p, Opaque::FloatingPanel), theme::value(p, Opaque::Text),
          theme::value(p, Opaque::SecondaryText)};
}

// Works on 0xRRGGBBAA and 0xRRGGBB alike, provided both colours share one layout; alpha is blended
// too. A byte going from 0 to 64 is 48 at presence 0.25.
uint32_t blend(uint32_t g, uint32_t q, double presence) {
  uint32_t out = 0;
  for (int shift : {24, 16, 8, 0}) {
    const double a = (g >> shift) & 0xFF, b = (q >> shift) & 0xFF;
    out |= uint32_t(to_byte(a + (b - a) * (1 - presence))) << shift;
  }
  return out;
}

uint32_t darken(uint32_t colour) {
  auto scaled = [&](float keep) {
    return uint32_t(to_byte(red(colour) * double(keep))) << 16 | uint32_t(to_byte(green(colour) * double(keep))) << 8 |
           uint32_t(to_byte(blue(colour) * double(keep)));
  };
  // Bisects the share of brightness to remove, scaling the channels together to hold the hue. `hi`
  // stays on the side that meets the limit, and a colour already dark enough comes back unchanged.
  float lo = 0, hi = 1;
  for (int i = 0; i < 10; ++i) {
    const float mid = (lo + hi) / 2;
    if (luminance(scaled(1 - mid)) > 0.11f) lo = mid;
    else hi = mid;
  }
  return scaled(1 - hi);
}

double Backdrop::presence() const {
  if (!fading) return 1;
  const double t = std::chrono::duration<double>(kit::now() - *fading).count();
  // The factor 4 ends the fade at 250 ms, and the fifth power makes it drop fast at first: after
  // 50 ms it is 0.8 to the fifth, about 0.33.
  return std::pow(1 - std::min(4 * std::max(t, 0.0), 1.0), 5);
}

bool Backdrop::still_fits() const {
  const Colours now = palette_colours();
  // Turning motion off during a fade makes the backdrop unfit at once.
  return settings::global()->glass == glass && now.panel == panel && now.text == text &&
         now.second_text == second_text && (!fading || kit::MOTION.load(std::memory_order_relaxed));
}

uint32_t Backdrop::border() const {
  const uint32_t plain = theme::value(Translucent::PanelBorder);
  // Blending by presence brings the border to its plain colour by the end of the fade, so nothing
  // jumps when the backdrop is dropped.
  if (glass == Glass::Strong && dark_panel(panel)) return blend(0xFFFFFF59, plain, presence());
  return plain;
}

uint32_t Backdrop::seam() const {
  const uint32_t plain = theme::value(Translucent::PanelBorder);
  if (glass != Glass::Strong) return plain;
  const uint32_t start = dark_panel(panel) ? 0xFFFFFF59u : plain;
  // Starts at half the border's alpha: 0x59 becomes 0x2C.
  return blend((start & 0xFFFFFF00u) | ((start & 0xFF) / 2), plain, presence());
}

uint32_t Backdrop::second_line() const { return blend(second_text, theme::value(Opaque::MutedText), presence()); }

uint32_t Backdrop::dot(uint32_t colour) const {
  if (dark_panel(panel)) return colour;
  uint32_t target = colour;
  // The success colour is matched first, so it gets its fixed shade rather than the one darken
  // would compute.
  if (colour == theme::value(Opaque::Success)) target = 0x064236;
  else if (luminance(colour) > 0.11f) target = darken(colour);
  return blend(target, colour, presence());
}

void Backdrop::layer(QPainter& painter, const QRectF& card, QWidget* widget) const {
  const double p = presence();
  // Each paint during the fade requests the next about 16 ms later, so the chain ends by itself
  // once presence reaches 0.
  if (fading && p > 0 && widget) {
    QPointer<QWidget> w = widget;
    later::after(std::chrono::milliseconds(16), widget, [w] {
      if (w) w->update();
    });
  }
  painter.save();
  painter.setOpacity(painter.opacity() * p);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  QPainterPath clip;
  clip.addRoundedRect(card, 12, 12);
  painter.setClipPath(clip, Qt::IntersectClip);
  painter.drawImage(card, image);
  if (glass == Glass::Strong) {
    // The edge sheen: a thin light line inside the top edge.
    const QRectF inner = card.adjusted(1, 1, -1, -1);
    QPainterPath sheen;
    sheen.addRoundedRect(inner, 11, 11);
    painter.setClipPath(sheen, Qt::IntersectClip);
    painter.setPen(QPen(QColor(255, 255, 255, 140), 1));
    painter.setBrush(Qt::NoBrush);
    // The offsets push the straight bottom stroke outside the clip, so it is not drawn, while the
    // top one lies 0.5 to 1.5 inside.
    painter.drawRoundedRect(inner.adjusted(0.5, 1.0, -0.5, 0.5), 11, 11);
  }
  painter.restore();
}

QImage frost_picture(const QImage& grab, const Layout& layout, Glass glass, float scale, const Colours& colours) {
  const int w = grab.width(), h = grab.height();
  QImage small = box_down(grab, std::max(1, w / 4), std::max(1, h / 4));
  // Sigma counts quarter-size pixels, so 5 corresponds to about 20 points on screen and 2.5 to
  // about 10. The colour pass must follow the blur because it measures contrast on the blurred
  // colours.
  blur(small, (glass == Glass::Strong ? 5.0 : 2.5) * scale);
  colour_pass(small, layout, glass, scale, colours);
  return bilinear(small, w, h);
}

std::optional<Backdrop> backdrop(const targets::Area& area, const Layout& layout, Glass glass, float card_height) {
  // Read before the grab, so a palette change while the picture is being made shows up as a
  // mismatch in still_fits.
  const Colours colours = palette_colours();
  const auto start = Clock::now();
  // Taken from kit::now, which the fade and expiry also read, and before the grab, so the time
  // spent frosting counts toward the backdrop's age.
  const auto made = kit::now();
  targets::Area rect = area;
  // Leaves out the strip below the card and never exceeds the area: a 100-point card at scale 1.5
  // takes at most 150 rows.
  rect.height = std::min<uint32_t>(area.height, uint32_t(std::max(0L, std::lround(card_height * area.scale))));
  auto grab = capture::grab_rect(rect);
  if (!grab) {
    paths::log(fmt::format("frosted glass: the screen could not be read ({:#}), so the card is solid", grab.error()));
    return std::nullopt;
  }
  const auto grabbed = Clock::now() - start;
  QImage picture = frost_picture(*grab, layout, glass, area.scale, colours);
  const auto blurred = Clock::now() - start - grabbed;
  paths::log(fmt::format("frosted glass ({}): grab {}, blur {}, {}x{}", settings::glass_debug(glass),
                         base::format_duration(grabbed), base::format_duration(blurred), picture.width(),
                         picture.height()));
  Backdrop b;
  b.made = made;
  b.image = std::move(picture);
  b.identity = next_identity();
  b.panel = colours.panel;
  b.text = colours.text;
  b.second_text = colours.second_text;
  b.glass = glass;
  return b;
}

void expire(QWidget* view, std::function<std::optional<Backdrop>*()> field, std::function<void()> redraw) {
  std::optional<Backdrop>* b = field();
  if (!view || !b || !*b) return;
  const auto age = kit::now() - (*b)->made;
  // A backdrop made 3 s ago has 9 s left; one older than 12 s expires without further delay.
  const auto remaining = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(12) - age),
                                  std::chrono::milliseconds(0));
  // The timers compare this identity and read the field afresh, so a picture that replaced this
  // one meanwhile is not dropped early.
  const uint64_t identity = (*b)->identity;
  later::after(remaining, view, [field, redraw, identity, view] {
    std::optional<Backdrop>* b = field();
    if (!b || !*b || (*b)->identity != identity) return;
    if (!kit::MOTION.load(std::memory_order_relaxed)) {
      b->reset();
      redraw();
      return;
    }
    (*b)->fading = kit::now();
    redraw();
    // Matches the length of the fade in presence(). The redraw before it starts the chain of
    // frames in layer, and the one after the reset paints the card without glass.
    later::after(std::chrono::milliseconds(250), view, [field, redraw, identity] {
      std::optional<Backdrop>* b = field();
      if (!b || !*b || (*b)->identity != identity) return;
      b->reset();
      redraw();
    });
  });
}

}  // namespace frost
