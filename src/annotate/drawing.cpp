/*
 * Turns mouse and key input into a list of strokes in picture pixels, and supplies the geometry,
 * colour and fitting arithmetic behind them. A press starts a pending shape (`drag`) or pending
 * text (`words`); these reach `strokes` only through set_down_drag() and set_down_words(), which
 * drop empty ones. Pointer positions go through pixel_at(), which inverts the fit, so stored
 * strokes do not depend on the window's size. `selected` and `moving` hold indexes into `strokes`,
 * so they matter only while that list keeps its order. An open picker is offered each left press
 * before the canvas is.
 */
#include "annotate/drawing.h"

#include "base/text.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace annotate {

namespace {
// Lengths and colour differences up to this count as zero, so that nothing below is divided by
// them.
constexpr float EPSILON = 1.1920929e-7f;

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Only Unicode white space: no-break and other wide spaces draw nothing either.
bool blank(const std::string& text) { return base::trim(text).empty(); }
}  // namespace

const char* tool_label(Tool tool) {
  switch (tool) {
    case Tool::Box: return "Box";
    case Tool::Arrow: return "Arrow";
    case Tool::Line: return "Line";
    case Tool::Text: return "Text";
    case Tool::Cover: return "Cover";
  }
  return "Box";
}

// Text height follows the stroke's width but has a floor: width 4 gives 22 pixels, while width 2
// would give 11 and is raised to 16.
float text_px(const Stroke& stroke) { return std::max(stroke.width * 5.5f, 16.0f); }

std::vector<Segment> segments(const Stroke& s) {
  switch (s.kind) {
    case Tool::Box: {
      // Sorting the corners makes the four sides the same whichever way the box was dragged.
      const float x0 = std::min(s.start.x, s.end.x), x1 = std::max(s.start.x, s.end.x);
      const float y0 = std::min(s.start.y, s.end.y), y1 = std::max(s.start.y, s.end.y);
      return {{{x0, y0}, {x1, y0}}, {{x1, y0}, {x1, y1}}, {{x1, y1}, {x0, y1}}, {{x0, y1}, {x0, y0}}};
    }
    case Tool::Line: return {{s.start, s.end}};
    case Tool::Arrow: {
      std::vector<Segment> out{{s.start, s.end}};
      const float dx = s.start.x - s.end.x, dy = s.start.y - s.end.y;
      const float length = std::sqrt(dx * dx + dy * dy);
      // Without a length there is no direction to turn the head's sides from, and dividing by it
      // would give NaN coordinates; the bare shaft is returned.
      if (length <= EPSILON) return out;
      const float ux = dx / length, uy = dy / length;
      // Four widths long, at least 14, yet never longer than the shaft: width 5 gives 20, width 3
      // gives 14, and on a shaft of 10 both give 10.
      const float head = std::min(std::max(4 * s.width, 14.0f), length);
      constexpr float COS = 0.90044713f, SIN = 0.43496552f;
      // The unit vector runs from the tip back to the start; turning it by 0.45 radians (about 26
      // degrees) each way gives the two sides of the head.
      for (float sin : {SIN, -SIN}) {
        const float rx = ux * COS - uy * sin, ry = ux * sin + uy * COS;
        out.push_back({s.end, {s.end.x + head * rx, s.end.y + head * ry}});
      }
      return out;
    }
    case Tool::Text:
    case Tool::Cover: return {};
  }
  return {};
}

// ---- Colour ----

Hsv hsv_of(uint32_t rgb) {
  const float r = float((rgb >> 16) & 0xFF) / 255.0f, g = float((rgb >> 8) & 0xFF) / 255.0f,
              b = float(rgb & 0xFF) / 255.0f;
  const float M = std::max({r, g, b}), m = std::min({r, g, b}), d = M - m;
  float h6 = 0;
  if (d > EPSILON) {
    if (M == r) {
      // fmod keeps the sign, so hues between magenta and red come out negative and need a turn
      // added: 0xFF00FF gives (0 - 1) / 1 = -1, then 5, and a hue of 5/6.
      h6 = std::fmod((g - b) / d, 6.0f);
      if (h6 < 0) h6 += 6;
    } else if (M == g) {
      h6 = (b - r) / d + 2;
    } else {
      h6 = (r - g) / d + 4;
    }
  }
  // Black has no saturation to compute, since its largest channel is zero; it gets 0 rather than 0
  // / 0.
  return {h6 / 6, M > EPSILON ? d / M : 0.0f, M};
}

uint32_t rgb_of(float h, float s, float v) {
  // Hue wraps, so 1.0 is the same red as 0.0 and the far end of the hue strip is valid.
  h -= std::floor(h);
  const float f6 = std::floor(6 * h);
  const int k = ((int(f6) % 6) + 6) % 6;
  const float f = 6 * h - f6;
  // For hue 0.5 at full saturation and value, 6 x h is 3, so k = 3, f = 0, p = 0 and q = 1: red 0,
  // green 1, blue 1, or 0x00FFFF.
  const float p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  float r = 0, g = 0, b = 0;
  switch (k) {
    case 0: r = v, g = t, b = p; break;
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    default: r = v, g = p, b = q; break;
  }
  auto byte = [](float c) { return uint32_t(std::clamp(std::round(255.0f * c), 0.0f, 255.0f)); };
  return byte(r) << 16 | byte(g) << 8 | byte(b);
}

Picker Picker::opened_on(uint32_t colour, float previous_hue) {
  const Hsv c = hsv_of(colour);
  Picker p;
  // Greys and black carry no hue and hsv_of() reports 0 for them; keeping the previous one stops
  // the picker from jumping to red.
  p.hue = c.saturation > 0 && c.value > EPSILON ? c.hue : previous_hue;
  p.saturation = c.saturation;
  p.value = c.value;
  return p;
}

// ---- Helpers ----

float base_width_for(uint32_t width, uint32_t height) {
  // Marks scale with the picture's longer side: 1920 gives about 4.6, 1260 or less gives 3, and
  // 5880 or more gives 14.
  return std::clamp(float(std::max(width, height)) / 420.0f, 3.0f, 14.0f);
}

// Removes one whole UTF-8 character: trailing continuation bytes first, then the byte that leads
// them. For C3 A9 the loop drops A9 and the last line drops C3. Empty text stays empty.
void pop_scalar(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty()) text.pop_back();
}

bool printable(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) cp = c & 0x07, n = 4;
    else if (c >= 0xE0) cp = c & 0x0F, n = 3;
    else if (c >= 0xC0) cp = c & 0x1F, n = 2;
    // The second bound stops a sequence cut short at the end of the text from being read past it.
    for (size_t k = 1; k < n && i + k < text.size(); ++k)
      cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (base::is_control(cp)) return false;
    i += n;
  }
  return true;
}

// ---- The drawing ----

Drawing Drawing::made_for(uint64_t id, QImage picture, std::string app, std::string title) {
  Drawing d;
  d.id = id;
  // The measurements are taken before the picture is moved from, further down.
  d.size = {float(picture.width()), float(picture.height())};
  d.base_width = base_width_for(uint32_t(picture.width()), uint32_t(picture.height()));
  d.picture = std::move(picture);
  d.app = std::move(app);
  d.title = std::move(title);
  return d;
}

Fit fit_picture(float canvas_width, float canvas_height, Point picture, float device_ratio) {
  const float w = picture.x, h = picture.y;
  // A small picture is never enlarged, and the scale stays above zero even for an empty canvas,
  // because pixel_at() divides by it. A 1920 x 1080 picture in 1000 x 600 gets min(0.521, 0.556) =
  // 0.521.
  const float scale = std::clamp(std::min(canvas_width / w, canvas_height / h), FLT_MIN, 1.0f);
  const float ratio = device_ratio > 0 ? device_ratio : 1;
  // An odd free space would leave the picture half a pixel off the grid.
  auto whole = [ratio](float free) { return std::round(free / 2 * ratio) / ratio; };
  return {scale, {whole(canvas_width - w * scale), whole(canvas_height - h * scale)}};
}

Point Drawing::pixel_at(Point p) const {
  const Fit f = fit_picture(canvas.width, canvas.height, size, device_ratio);
  const float left = canvas.x + f.offset.x, top = canvas.y + f.offset.y;
  // Clamping lets a drag run outside the picture while its stroke stops at the edge. The upper
  // limit is the size itself, an edge coordinate and not the index of a last pixel.
  return {std::clamp((p.x - left) / f.scale, 0.0f, size.x), std::clamp((p.y - top) / f.scale, 0.0f, size.y)};
}

std::pair<float, float> Drawing::text_box(const Stroke& stroke) const {
  const float px = text_px(stroke);
  // With no `measure` set the width is 0, so text_at() can hit such a text only exactly on its
  // left edge.
  return {measure ? measure(stroke.text, stroke.font, px) : 0.0f, px};
}

std::optional<size_t> Drawing::text_at(Point p) const {
  // Walks from the last stroke down, so that where texts overlap the one painted on top is hit.
  for (size_t i = strokes.size(); i-- > 0;) {
    const Stroke& s = strokes[i];
    if (s.kind != Tool::Text) continue;
    const auto [w, h] = text_box(s);
    if (s.start.x <= p.x && p.x <= s.start.x + w && s.start.y <= p.y && p.y <= s.start.y + h) return i;
  }
  return std::nullopt;
}

// Words being typed win over a selected text. The pointer may point into `strokes`, so it must be
// used before that list changes.
Stroke* Drawing::edited_text() {
  if (words) return &*words;
  if (selected && *selected < strokes.size() && strokes[*selected].kind == Tool::Text) return &strokes[*selected];
  return nullptr;
}

void Drawing::apply_colour(uint32_t c) {
  colour = c;
  if (Stroke* s = edited_text()) s->colour = c;
}
void Drawing::apply_font(Font family) {
  font = family;
  if (Stroke* s = edited_text()) s->font = family;
}
void Drawing::apply_size(float v) {
  text_size = v;
  if (Stroke* s = edited_text()) s->width = v * base_width;
}

// Needs an open picker. In a square 200 wide and 100 high, a point 50 across and 25 down gives
// saturation 0.25 and value 0.75; in strip mode only the horizontal position counts.
void Drawing::pick_at(Point p) {
  Picker& k = *picker;
  const float u = (p.x - k.square.x) / std::max(k.square.width, 1.0f);
  const float r = (p.y - k.square.y) / std::max(k.square.height, 1.0f);
  if (k.mode == PickerMode::Square) {
    k.saturation = clamp01(u);
    k.value = 1 - clamp01(r);
  } else {
    k.hue = clamp01(u);
  }
  // Remembered outside the picker too, so that reopening it on a grey can restore this hue.
  hue = k.hue;
  apply_colour(rgb_of(k.hue, k.saturation, k.value));
}

bool Drawing::mouse_down(const MouseDown& e) {
  if (finishing || !e.left) return false;
  const Point p = e.position;
  if (picker) {
    if (picker->panel.contains(p)) {
      const Bounds& sq = picker->square;
      const float u = (p.x - sq.x) / std::max(sq.width, 1.0f);
      if (u < 0 || u > 1) {
        picker->mode = PickerMode::Idle;
        return false;
      }
      const float r = (p.y - sq.y) / std::max(sq.height, 1.0f);
      // The strip lies from 6 to 28 units below the square: for a height of 100, r runs from 1.06
      // to 1.28.
      const float rows = std::max(sq.height, 1.0f);
      if (r >= 0 && r <= 1) {
        picker->mode = PickerMode::Square;
      } else if (r >= 1 + 6 / rows && r <= 1 + 28 / rows) {
        picker->mode = PickerMode::Strip;
      } else {
        picker->mode = PickerMode::Idle;
        return false;
      }
      pick_at(p);
      return true;
    }
    picker.reset();
    // The press that closes the picker draws nothing. Its position is kept so that
    // colour_button(), if called for the same press, does not open the picker again.
    closing_click = p;
    return true;
  }
  if (!canvas.contains(p)) return false;
  // Pending work is committed before the hit test, so a press on words still being typed finds
  // them as a stroke, and the index found stays valid.
  set_down_drag();
  set_down_words();
  escape_armed = false;
  const Point q = pixel_at(p);
  if (tool == Tool::Text) {
    if (auto hit = text_at(q)) {
      const Stroke& s = strokes[*hit];
      font = s.font;
      colour = s.colour;
      // The inverse of apply_size(), so the size control takes on the text that was hit.
      text_size = base_width > 0 ? s.width / base_width : 1.0f;
      if (e.clicks < 2) {
        selected = *hit;
        // Keeps where inside the text it was grabbed: pressed at (120, 60) with its corner at
        // (100, 50), the grab is (20, 10), and a move to (130, 60) puts the corner at (110, 50).
        moving = std::pair{*hit, Point{q.x - s.start.x, q.y - s.start.y}};
      } else {
        selected.reset();
        // A double click takes the text out of the list to be typed in again; when set down it is
        // appended, and so ends up above the other marks.
        words = std::move(strokes[*hit]);
        strokes.erase(strokes.begin() + std::ptrdiff_t(*hit));
      }
      return true;
    }
  }
  selected.reset();
  Stroke s{.text = {}, .start = q, .end = q, .font = font, .colour = colour, .width = base_width, .kind = tool};
  if (tool == Tool::Text) {
    s.width = base_width * text_size;
    words = std::move(s);
  } else {
    drag = std::move(s);
  }
  return true;
}

bool Drawing::mouse_move(const MouseMove& e) {
  if (picker && picker->mode != PickerMode::Idle) {
    if (!e.left_held) {
      picker->mode = PickerMode::Idle;
      return false;
    }
    pick_at(e.position);
    return true;
  }
  if (moving) {
    // A move without the button held means the release was never delivered, so the move of the
    // text ends here.
    if (!e.left_held) {
      moving.reset();
      return false;
    }
    const auto [i, grab] = *moving;
    // undo() and clear() can shorten the list while a text is held, and neither resets `moving`.
    if (i >= strokes.size()) return false;
    const Point q = pixel_at(e.position);
    const Point corner{q.x - grab.x, q.y - grab.y};
    Stroke& s = strokes[i];
    if (corner == s.start) return false;
    s.start = s.end = corner;
    return true;
  }
  if (drag) {
    if (!e.left_held) {
      set_down_drag();
      return true;
    }
    const Point q = pixel_at(e.position);
    if (q == drag->end) return false;
    drag->end = q;
    return true;
  }
  return false;
}

bool Drawing::mouse_up(bool left) {
  if (!left) return false;
  if (picker && picker->mode != PickerMode::Idle) {
    picker->mode = PickerMode::Idle;
    return false;
  }
  if (moving) {
    moving.reset();
    return true;
  }
  if (drag) {
    set_down_drag();
    return true;
  }
  return false;
}

bool Drawing::set_down_drag() {
  if (!drag) return false;
  Stroke s = std::move(*drag);
  drag.reset();
  // A press and release without movement leaves no mark.
  if (s.start == s.end) return false;
  strokes.push_back(std::move(s));
  return true;
}

bool Drawing::set_down_words() {
  if (!words) return false;
  Stroke s = std::move(*words);
  words.reset();
  // Emptying a text that was reopened for editing deletes it, as it had already left the list.
  if (blank(s.text)) return false;
  strokes.push_back(std::move(s));
  return true;
}

bool Drawing::undo() {
  picker.reset();
  selected.reset();
  // Unfinished words are what undo drops first, all at once; committed strokes go one at a time
  // after that.
  if (words) words.reset();
  else if (!strokes.empty()) strokes.pop_back();
  return true;
}

bool Drawing::clear() {
  const bool had_picker = picker.has_value() || selected.has_value();
  picker.reset();
  selected.reset();
  // With no marks to remove, the result tells only whether a picker or a selection was dismissed.
  if (strokes.empty() && !words) return had_picker;
  strokes.clear();
  words.reset();
  return true;
}

bool Drawing::key_down(const KeyDown& e) {
  bool changed = false;
  // Any other key withdraws the pending Escape, and that counts as a change because caption()
  // shows it.
  if (escape_armed && e.key != "escape") {
    escape_armed = false;
    changed = true;
  }
  const bool shortcut = e.control || e.command;
  if (!words) {
    if (e.key == "z" && shortcut) return undo();
    if (e.key == "escape") {
      if (picker) {
        picker.reset();
        escape_armed = false;
      } else if (drag) {
        // Escape undoes the innermost thing first: the picker, then the drag. Only after those
        // does it close, at once with no strokes, otherwise on a second press.
        drag.reset();
      } else if (strokes.empty() || escape_armed) {
        if (close) close();
        return changed;
      } else {
        escape_armed = true;
      }
      return true;
    }
    return changed;
  }
  // Escape with the picker open only closes the picker: the words stay.
  if (e.key == "escape" && picker) {
    picker.reset();
    escape_armed = false;
    return true;
  }
  if ((e.key == "z" && shortcut) || e.key == "escape") {
    words.reset();
  } else if (e.key == "enter") {
    set_down_words();
  } else if (e.key == "space" && !shortcut && !e.option) {
    words->text += ' ';
  } else if (e.key == "backspace") {
    pop_scalar(words->text);
  } else {
    // Shortcuts and control characters must not end up in the text.
    if (e.text.empty() || !printable(e.text) || shortcut || e.option) return changed;
    words->text += e.text;
  }
  return true;
}

bool Drawing::choose_tool(Tool t) {
  set_down_words();
  picker.reset();
  selected.reset();
  tool = t;
  return true;
}

bool Drawing::choose_font(Font family) {
  apply_font(family);
  return true;
}

bool Drawing::choose_size(float v) {
  apply_size(v);
  return true;
}

bool Drawing::colour_button(Point p) {
  // Consumed on each call, so it suppresses one reopening at most and a later press at the same
  // point works.
  const auto closed_here = closing_click;
  closing_click.reset();
  if (closed_here && *closed_here == p) return false;
  if (picker) picker.reset();
  else picker = Picker::opened_on(colour, hue);
  return true;
}

bool Drawing::choose_swatch(uint32_t c) {
  const Hsv v = hsv_of(c);
  // A grey or black swatch leaves the remembered hue alone.
  if (v.value > 0 && v.saturation > 0) hue = v.hue;
  if (picker) {
    picker->hue = hue;
    picker->saturation = v.saturation;
    picker->value = v.value;
  }
  apply_colour(c);
  return true;
}

std::string Drawing::caption() const {
  if (finishing) return "Finishing...";
  if (escape_armed) return "Escape again to throw this away.";
  // A cover still being dragged counts too, so the notice appears before the button is released.
  const bool covers =
      std::any_of(strokes.begin(), strokes.end(), [](const Stroke& s) { return s.kind == Tool::Cover; }) ||
      (drag && drag->kind == Tool::Cover);
  if (covers) return "The capture you drew on is kept as it was, so what you covered is still in that one.";
  return "The capture you drew on is kept as it was. This saves a new one.";
}

}  // namespace annotate
