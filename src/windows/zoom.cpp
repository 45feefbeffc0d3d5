/*
 * Works out each zoom change as a plain value, with nothing kept between calls. A zoom or pan
 * computes a new scale or centre, runs it through settled(), and store() compares the result with
 * the current view to tell whether anything changed. Settling comes first because placed() clamps
 * the picture at the pane's edges: an unclamped centre would look the same on screen yet compare
 * unequal. An empty optional stands for the fitted view, which zoom_to() and toggle() replace by
 * the picture's middle at the fit scale.
 */
#include "windows/zoom.h"

#include <algorithm>
#include <cmath>

namespace zoom {

namespace {
// Keeps the divisions by the picture's size and by the fit scale away from zero.
bool usable(Size pane, Size natural) {
  return pane.width >= 1 && pane.height >= 1 && natural.width > 0 && natural.height > 0;
}
bool near_fit(double scale, double fit) { return std::abs(scale / fit - 1) < 0.005; }

double axis(double pane, double natural, double scale, double centre) {
  const double shown = natural * scale;
  if (shown <= pane) return (pane - shown) / 2;
  // Pane 800, picture 1000 at scale 1, centre 900: 400 - 900 = -500 is clamped to -200, so the far
  // edge sits flush. settled() then reports the centre as 600.
  return std::clamp(pane / 2 - scale * centre, pane - shown, 0.0);
}

// The centre actually shown once `wanted` is clamped: the picture point at
// the pane's middle.
Zoom settled(Point wanted, double scale, Size pane, Size natural) {
  const Point at = placed(Zoom{wanted.x, wanted.y, scale}, pane, natural);
  return Zoom{(pane.width / 2 - at.x) / scale, (pane.height / 2 - at.y) / scale, scale};
}

// The zoom at `scale` that keeps the picture point under `anchor` there.
Zoom around(Zoom from, double scale, std::optional<Point> anchor, Size pane, Size natural) {
  const Point p = anchor.value_or(Point{pane.width / 2, pane.height / 2});
  const Point at = placed(from, pane, natural);
  const Point q{(p.x - at.x) / from.scale, (p.y - at.y) / from.scale};
  // Pane width 800, picture width 1000, scale 1 and centred: at.x is -100, so an anchor at 200 is
  // over picture point 300. At scale 2 the centre becomes 300 + 200 / 2 = 400, which puts point
  // 300 back at 200.
  const Point centre{q.x + (pane.width / 2 - p.x) / scale, q.y + (pane.height / 2 - p.y) / scale};
  return settled(centre, scale, pane, natural);
}

Outcome store(std::optional<Zoom> current, Zoom next) {
  if (current && *current == next) return {current, false};
  return {next, true};
}
}  // namespace

Scales scales(Size pane, Size natural, double sf) {
  const double fit = std::min({pane.width / natural.width, pane.height / natural.height, 1.0});
  const double actual = 1 / sf;
  return {fit, actual, std::min(fit, actual), 8 / sf};
}

Point placed(Zoom z, Size pane, Size natural) {
  return {axis(pane.width, natural.width, z.scale, z.cx), axis(pane.height, natural.height, z.scale, z.cy)};
}

double stepped(Step step, double s, double fit, double actual, double factor_lines) {
  switch (step) {
    case Step::In: {
      double next = s * 1.25;
      // From 0.9 a step would reach 1.125, so a stop at 1 is taken instead. The 1 % margin lets
      // the next step leave a stop it already stands on.
      for (double stop : {fit, actual})
        if (stop > s * 1.01 && stop < s * 1.25) next = std::min(next, stop);
      return next;
    }
    case Step::Out: {
      double next = s / 1.25;
      for (double stop : {fit, actual})
        if (stop > s / 1.25 && stop < s / 1.01) next = std::max(next, stop);
      return next;
    }
    case Step::Factor: return s * std::pow(1.2, std::clamp(factor_lines, -4.0, 4.0));
  }
  return s;
}

double scroll_amount(double pixel_dy, double angle_dy) {
  // 20 pixels and one notch of 120 both give a third.
  if (pixel_dy != 0) return pixel_dy / 60;
  return angle_dy / 120 / 3;
}

Outcome zoom_to(std::optional<Zoom> current, Step step, std::optional<Point> anchor, Size pane, Size natural, double sf,
                double factor_lines) {
  if (!usable(pane, natural)) return {current, false};
  const Scales k = scales(pane, natural, sf);
  const Zoom from = current.value_or(Zoom{natural.width / 2, natural.height / 2, k.fit});
  const double next = std::min(std::max(stepped(step, from.scale, k.fit, k.actual, factor_lines), k.lowest), k.highest);
  // Storing no zoom lets the picture follow the fit again when the pane is resized.
  if (near_fit(next, k.fit)) return {std::nullopt, current.has_value()};
  return store(current, around(from, next, anchor, pane, natural));
}

Outcome toggle(std::optional<Zoom> current, std::optional<Point> anchor, Size pane, Size natural, double sf) {
  if (current) return {std::nullopt, true};
  if (!usable(pane, natural)) return {current, false};
  const Scales k = scales(pane, natural, sf);
  const double target = std::min(std::max(k.actual, k.lowest), k.highest);
  if (near_fit(target, k.fit)) return {current, false};
  return store(current, around(Zoom{natural.width / 2, natural.height / 2, k.fit}, target, anchor, pane, natural));
}

Outcome pan(std::optional<Zoom> current, Zoom at_press, Point travel, Size pane, Size natural) {
  if (!current || !usable(pane, natural)) return {current, false};
  const double s = at_press.scale;
  // The travel counts from the press, so each move starts from at_press; starting from the current
  // view would add earlier travel twice.
  return store(current, settled(Point{at_press.cx - travel.x / s, at_press.cy - travel.y / s}, s, pane, natural));
}

int percent(std::optional<Zoom> current, Size pane, Size natural, double sf) {
  const double scale = current ? current->scale : scales(pane, natural, sf).fit;
  return int(std::lround(scale * sf * 100));
}

}  // namespace zoom
