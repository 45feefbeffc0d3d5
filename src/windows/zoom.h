// The picture pane's zoom arithmetic: where a zoomed picture sits in its
// pane, the zoom steps, toggling actual pixels and panning. Pure functions
// over logical pixels of the pane and pixels of the capture.
#pragma once
#include <optional>
#include <utility>

namespace zoom {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// A zoomed view: the picture point shown at the pane's middle and the
// logical pixels per picture pixel. None means fitted.
struct Zoom {
  double cx = 0, cy = 0, scale = 1;
  bool operator==(const Zoom&) const = default;
};

struct Scales {
  double fit, actual, lowest, highest;
};
// fit: the whole picture, never enlarged; actual: one picture pixel per
// device pixel at `sf`; highest: 8 picture... 800 %.
Scales scales(Size pane, Size natural, double sf);

// The picture's top-left corner relative to the pane: centred on an axis
// where the picture is smaller than the pane, else following the centre
// but never leaving an empty band at an edge.
Point placed(Zoom z, Size pane, Size natural);

enum class Step { In, Out, Factor };

// One step from scale `s`, before clamping. In and Out land on the fitted
// and actual scales rather than jumping over them; Factor multiplies by
// 1.2 ^ clamp(lines, -4, 4) with `lines` the scroll in thirds... see below.
double stepped(Step step, double s, double fit, double actual, double factor_lines = 0);

// The scroll amount of a wheel event as the factor step counts it: a
// non-zero pixel delta over 60, else the angle delta in notches over 3.
double scroll_amount(double pixel_dy, double angle_dy);

// The result of a zoom operation: the new zoom and whether it changed.
struct Outcome {
  std::optional<Zoom> zoom;
  bool changed = false;
};

// One step around `anchor` (a point in pane coordinates; none = the pane's
// middle): the picture point under the anchor stays under it unless the
// edge clamp moves the picture. A result within 0.5 % of the fit is fitted.
Outcome zoom_to(std::optional<Zoom> current, Step step, std::optional<Point> anchor, Size pane, Size natural, double sf,
                double factor_lines = 0);

// Fitted to actual pixels around `anchor`, or back to fitted.
Outcome toggle(std::optional<Zoom> current, std::optional<Point> anchor, Size pane, Size natural, double sf);

// Panning: the zoom at press time and the mouse's travel since then.
Outcome pan(std::optional<Zoom> current, Zoom at_press, Point travel, Size pane, Size natural);

// The zoom bar's percentage: round(scale x sf x 100), halves away from zero.
int percent(std::optional<Zoom> current, Size pane, Size natural, double sf);

}  // namespace zoom
