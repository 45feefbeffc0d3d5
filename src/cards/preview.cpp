/*
 * Brings up the card of a new capture and takes it away again, with everything about it kept in
 * one static PreviewState. show() hands the picture to the window, takes a new generation and
 * starts a timer; the timer leads to check_hover, which either hides the card or looks again
 * later. A pending step carries the generation it was made under and gives up once show() or
 * hide() has moved it on. PreviewView rebuilds its widgets in render() when its content changes,
 * and its click handlers post the hide before they open, draw or upload the capture by its id. The
 * state has no lock, so calls belong on the UI thread.
 */
#include "cards/preview.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>
#include <fmt/format.h>

#include "base/ui.h"
#include "capture/clipboard.h"
#include "capture/overlay.h"
#include "cards/later.h"
#include "kit/kit.h"
#include "library/history.h"
#include "library/history_upload.h"
#include "library/notify.h"
#include "library/upload.h"
#include "services/theme.h"
#include "services/desktop.h"
#include "services/palette.h"
#include "services/log.h"
#include "services/settings.h"

namespace preview {

using theme::Opaque;
using theme::Translucent;

namespace {

// Built on first use. The hooks are empty until set_hooks runs, so the click handlers test each
// one before they call it.
Hooks& hooks() {
  static Hooks h;
  return h;
}

std::function<bool(QWidget*, float)>& pointer_probe() {
  static std::function<bool(QWidget*, float)> p;
  return p;
}

// The probe is looked up on each call, so a test can set or empty it while a card is up; with an
// empty probe the desktop is asked.
bool pointer_over(QWidget* window, float inset) {
  return pointer_probe() ? pointer_probe()(window, inset) : desktop::pointer_is_over(window, inset);
}

// The photo area: the picture fitted into a padded area, or with Strong
// glass a photo with rounded corners and a drop shadow, centred.
class Photo : public QWidget {
 public:
  // Sizes of 0 become 1 because target() divides by both.
  Photo(QImage picture, uint32_t width, uint32_t height, QWidget* parent = nullptr)
      : QWidget(parent), picture_(std::move(picture)), width_(std::max(width, 1u)), height_(std::max(height, 1u)) {
    setObjectName(QStringLiteral("preview-photo"));
    // Mouse events pass through to the face below, so a click on the picture counts as a click on
    // the card.
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    // Ignored keeps the picture from asking for a width of its own; Expanding lets it take the
    // height above the bar.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  }
  // Where the picture is drawn, in this widget's coordinates.
  QRectF target() const {
    // The scale comes from the capture's size, not from the smaller preview image. 1920 x 1080
    // gives min(0.141, 0.133), so 256 x 144; a small 100 x 50 capture is enlarged by 2.7 to 270 x
    // 135.
    if (settings::global()->glass == settings::Glass::Strong) {
      const double s = std::min(270.0 / width_, 144.0 / height_);
      const QSizeF size(s * width_, s * height_);
      return QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    }
    // Here the preview image's own size sets the ratio. In an area of 286 x 160, a 480 x 270
    // picture becomes about 284 x 160 and is centred.
    const QRectF area = QRectF(rect()).adjusted(6, 6, -6, -6);
    QSizeF size = QSizeF(picture_.size()).scaled(area.size(), Qt::KeepAspectRatio);
    return QRectF(area.center() - QPointF(size.width() / 2, size.height() / 2), size);
  }
  // At most 8, and less for thin strips, so the rounding never eats up the short side: a 2700 x
  // 100 capture is drawn 270 x 10 and gets a radius of 2.5.
  double radius() const {
    if (settings::global()->glass != settings::Glass::Strong) return 0;
    const QRectF t = target();
    return std::min(std::min(t.width(), t.height()) / 4, 8.0);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    const QRectF t = target();
    const double r = radius();
    if (settings::global()->glass == settings::Glass::Strong) {
      // The drop shadow (black at 115/255, 4 px down, blur 14) as rings fading out.
      p.setPen(Qt::NoPen);
      // Each ring reaches i px beyond the photo on every side, from 7 down to 1, at alpha 14 (115
      // / 8 in whole numbers). They overlap towards the photo, where all seven together give about
      // 33 % black, while the outermost edge has one layer only.
      for (int i = 7; i >= 1; --i) {
        const double spread = i * 2.0;
        p.setBrush(QColor(0, 0, 0, 115 / 8));
        p.drawRoundedRect(t.translated(0, 4).adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2), r + spread / 2,
                          r + spread / 2);
      }
    } else {
      p.setClipRect(QRectF(rect()).adjusted(6, 6, -6, -6));
    }
    // The rounded clip is set after the shadow is painted; set earlier, it would cut the shadow
    // off. Without Strong glass r is 0 and the clip is the plain rectangle of the picture, within
    // the padded area.
    QPainterPath clip;
    clip.addRoundedRect(t, r, r);
    p.setClipPath(clip, Qt::IntersectClip);
    p.drawImage(t, picture_);
  }

 private:
  QImage picture_;
  uint32_t width_, height_;
};

// A button of the bottom bar, in the colours of the palette the card was made with.
kit::Pill* button(const QString& id, const QString& label, int padding, const kit::Pill::Colours& colours,
                  std::function<void()> on_click) {
  return new kit::Pill(id, label,
                       kit::Pill::Form{.style = kit::text_style::CARD_BUTTON, .padding = padding, .height = 24},
                       colours, std::move(on_click));
}

// The bottom bar's background: the card fill with the bottom corners
// rounded and a 1 px divider on top.
class Bar : public QWidget {
 public:
  // The divider colour is a function asked at each paint, so it can follow a changed backdrop
  // without a new render().
  Bar(std::function<uint32_t()> divider, QWidget* parent = nullptr) : QWidget(parent), divider_(std::move(divider)) {
    setFixedHeight(38);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF r = QRectF(rect());
    QPainterPath path;
    // The top corners stay square where the bar meets the photo. Each bottom corner is one
    // quadratic curve that starts and ends 11 px from the corner, with the corner itself as
    // control point.
    path.moveTo(r.topLeft());
    path.lineTo(r.topRight());
    path.lineTo(r.right(), r.bottom() - 11);
    path.quadTo(r.bottomRight(), QPointF(r.right() - 11, r.bottom()));
    path.lineTo(r.left() + 11, r.bottom());
    path.quadTo(r.bottomLeft(), QPointF(r.left(), r.bottom() - 11));
    path.closeSubpath();
    p.fillPath(path, theme::rgb(theme::value(Opaque::FloatingPanel)));
    // Smoothing is off for the divider so that its edge stays sharp even when the screen's scale
    // puts it between two pixels.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(QRect(0, 0, width(), 1), theme::rgba(divider_()));
  }

 private:
  std::function<uint32_t()> divider_;
};

// Translucent colour `over` (0xRRGGBBAA) composited onto opaque `under`.
uint32_t composite(uint32_t over, uint32_t under) {
  // Example: white at half strength, 0xFFFFFF80, over 0x202020 gives 32 + (255 - 32) * 128 / 255,
  // rounded to 144 in each channel, so the result is 0x909090FF.
  const double a = (over & 0xFF) / 255.0;
  uint32_t out = 0;
  // `over` carries its alpha in the lowest byte and `under` has none, so the same channel sits 8
  // bits higher in `over`.
  for (int shift : {16, 8, 0}) {
    const double c2 = (over >> (shift + 8)) & 0xFF, c3 = (under >> shift) & 0xFF;
    out |= uint32_t(std::clamp(std::lround(c3 + (c2 - c3) * a), 0L, 255L)) << shift;
  }
  return out << 8 | 0xFF;
}

// One round of the loop that keeps the card up under the pointer: it hides the card or books the
// next round with the same g. The card therefore goes up to about 600 ms after the pointer has
// left. The generation test ends the loop of an earlier showing, so two loops don't run on for one
// card.
void check_hover(uint64_t g) {
  PreviewState& s = state();
  if (s.generation != g || !s.window) return;
  if (!pointer_over(s.window, 16)) return hide();
  later::after(std::chrono::milliseconds(600), s.window, [g] { check_hover(g); });
}

}  // namespace

PreviewState& state() {
  static PreviewState s;
  return s;
}

void set_hooks(Hooks h) { hooks() = std::move(h); }

namespace imp {
void set_pointer_probe(std::function<bool(QWidget*, float)> probe) { pointer_probe() = std::move(probe); }
}  // namespace imp

void warm_up() {
  state().window = corner::open_window<PreviewView>("preview");
  // The height of 212 is also given to bring_up and to the view's constructor; change all three
  // together.
  corner::stack(corner::Card::Preview, {.height = 212,
                                        .up_offset = []() -> std::optional<float> {
                                          // An offset is reported only for a card that is up and
                                          // staying; a hidden or leaving one gives none.
                                          const PreviewState& s = state();
                                          if (!s.showing || s.sinking) return std::nullopt;
                                          return s.offset;
                                        },
                                        .end_leave =
                                            [] {
                                              if (state().sinking) sink();
                                            },
                                        .hide_for_capture =
                                            [] {
                                              // Tests only `showing`, so a card still marked as
                                              // showing on its way out is taken down too. The
                                              // result tells whether there was a card to hide.
                                              if (!state().showing) return false;
                                              sink();
                                              return true;
                                            }});
}

// A call while the card is up swaps the picture, keeps the offset and starts the 6 s anew. A call
// during a capture is dropped, not kept for later as a toast is.
void show(QImage picture, uint64_t id, uint32_t width, uint32_t height) {
  // No preview during a capture: it would be in the picture.
  if (overlay::session().active) return;
  // A leaving toast goes at once, so its slot in the corner is free.
  corner::end_other_leave(corner::Card::Preview);
  PreviewState& s = state();
  corner::renew_if_destroyed<PreviewView>(s, "preview");
  // Without its window (the window system made none) the preview is skipped.
  if (!s.window) return;
  // A new generation: timers of an earlier showing find it changed and do nothing.
  const auto [was_up, g] = corner::mark_up(s);
  // A card already up only changes its picture.
  s.window->put(std::move(picture), id, width, height);
  // A card not yet up takes its place in the stack, then comes up in the corner.
  if (!was_up) {
    // Kept in the state because the up_offset callback reports it for as long as the card stays.
    s.offset = corner::stack_offset(corner::Card::Preview);
    corner::bring_up(s.window, frost::preview_layout(), 300, 212, s.offset);
  }
  // After 6 s the card goes unless the pointer rests on it.
  later::after(std::chrono::seconds(6), s.window, [g] { check_hover(g); });
}

void hide() {
  PreviewState& s = state();
  // Raised before anything else, so a pending hover check gives up even when the card goes without
  // motion.
  const uint64_t g = ++s.generation;
  if (s.showing && kit::MOTION.load(std::memory_order_relaxed)) return corner::leave_then_put_away(&state, g);
  corner::put_away(s);
}

void sink() { corner::hide_now(state()); }

// ---- the view ----

PreviewView::PreviewView() : corner::CardWindow(QStringLiteral("Quarlox preview"), 300, 212) { render(); }

// The fields are set before render(), which reads them to build the card.
void PreviewView::put(QImage picture, uint64_t id, uint32_t width, uint32_t height) {
  picture_ = std::move(picture);
  id_ = id;
  width_ = width;
  height_ = height;
  arrived();
  render();
}

// The null picture makes holds() false, so render() mounts the empty view. id_ keeps its old
// value, which is why the click handlers ask holds() before they use it.
void PreviewView::clear() {
  clear_card();
  picture_ = QImage();
  render();
}

// The hide is posted so that it runs after this handler, not while the clicked widget is still at
// work.
void PreviewView::card_clicked() {
  if (holds() && hooks().open_history) hooks().open_history(id_);
  base::post(this, [] { preview::hide(); });
}

// The hide is posted ahead of the drawing, so the card is told to go first. The id is copied into
// the second step because a newer capture may have changed id_ by then.
void PreviewView::annotate_clicked() {
  base::post(this, [] { preview::hide(); });
  if (!holds()) return;
  base::post(this, [id = id_] {
    if (hooks().draw) hooks().draw(id);
  });
}

// Ends in one of three ways: a capture missing from the history is only logged, one that already
// has a link gets that link copied again, and the rest are uploaded.
void PreviewView::upload_clicked() {
  base::post(this, [] { preview::hide(); });
  if (!holds()) return;
  const history::Entry* entry = history::global()->find(id_);
  if (!entry) {
    paths::log(fmt::format("capture {} is not in the history, so it was not uploaded", id_));
    return;
  }
  if (entry->url) {
    // Link and count are copied once, so the posted toast shows what was put on the clipboard even
    // if the entry or the queue changes in between. When copy_link returns false, no toast is
    // posted here.
    const std::string link = *entry->url;
    const uint64_t more = upload::WAITING.load();
    if (output::copy_link(link, more))
      base::post(this, [link, more] { notify::show_toast(toast_kind::Toast::link_copied(more, link)); });
    return;
  }
  history::upload_saved(*entry, settings::global().get());
}

// Builds the whole card anew from the fields. Colours read here stay until the next render(),
// while the divider and the label are given functions to ask for theirs.
void PreviewView::render() {
  if (!holds()) return mount_empty(QStringLiteral("preview"));
  const auto& palette = theme::active();
  // Becomes null when the view is destroyed, so a callback that runs late does nothing.
  QPointer<PreviewView> self = this;
  auto* face = new corner::Face(
      QStringLiteral("preview"),
      [self]() -> const std::optional<frost::Backdrop>* { return self ? &self->backdrop_ : nullptr; },
      [self] {
        if (self) self->card_clicked();
      });
  const frost::Backdrop* glass = face->glass();
  const uint32_t success = theme::value(palette, Opaque::Success);
  const uint32_t dot = glass ? glass->dot(success) : success;
  const uint32_t hover_fill = theme::value(palette, Translucent::ControlBorder);
  // On glass the translucent hover colour is first laid onto the button's own fill. The result is
  // opaque, so the glass doesn't show through the button under the pointer.
  const uint32_t draw_hover = glass ? composite(hover_fill, theme::value(palette, Opaque::SelectedFill)) : hover_fill;
  auto* column = new QVBoxLayout(face);
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);
  // Only the photo has a stretch factor, so it gets the height that the bar's fixed 38 px leave.
  column->addWidget(new Photo(picture_, width_, height_), 1);
  // The bar is a child of the face through the layout, so the plain `face` pointer is valid for as
  // long as the bar can paint.
  auto* bar = new Bar([face] {
    const frost::Backdrop* b = face->glass();
    return b ? b->seam() : theme::value(Translucent::PanelBorder);
  });
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(11, 0, 7, 0);
  row->setSpacing(8);
  row->addWidget(kit::dot(dot), 0, Qt::AlignVCenter);
  const QString saved = QString::fromStdString(fmt::format("Saved  {} \u00d7 {}", width_, height_));
  row->addWidget(new corner::Label(QStringLiteral("preview-saved"), saved, kit::text_style::CAPTION,
                                   [] { return theme::rgb(theme::value(Opaque::Text)); }),
                 1, Qt::AlignVCenter);
  row->addWidget(button(QStringLiteral("preview-annotate"), QStringLiteral("Draw"), 11,
                        {.background = theme::rgb(theme::value(palette, Opaque::SelectedFill)),
                         .hover = theme::rgba(draw_hover),
                         .text = theme::rgb(theme::value(palette, Opaque::Text)),
                         .border = theme::rgba(theme::value(palette, Translucent::SelectedBorder))},
                        [self] {
                          if (self) self->annotate_clicked();
                        }),
                 0, Qt::AlignVCenter);
  row->addWidget(button(QStringLiteral("preview-upload"), QStringLiteral("Upload"), 13,
                        {.background = theme::rgb(theme::value(palette, Opaque::PrimaryButton)),
                         .hover = theme::rgb(theme::value(palette, Opaque::PrimaryButtonHover)),
                         .text = theme::rgb(theme::value(palette, Opaque::PrimaryButtonLabel))},
                        [self] {
                          if (self) self->upload_clicked();
                        }),
                 0, Qt::AlignVCenter);
  column->addWidget(bar, 0);
  mount(face);
}

}  // namespace preview
