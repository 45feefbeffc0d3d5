/*
 * Decides which toast the single corner card shows, for how long, and what a click on it does.
 * show() applies the rules: it holds the toast while a capture runs, drops it if the current one
 * is protected, or passes it to present(), which fills the window and starts the hide timer.
 * hide_for_capture() moves some toasts into the same held slot, and present_held() brings that one
 * back. Every present and every sink takes a new generation, so older timers do nothing. The state
 * is one static object without a lock, for the UI thread.
 */
#include "cards/toast.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "base/text.h"
#include "base/ui.h"
#include "capture/clipboard.h"
#include "capture/overlay.h"
#include "capture/paste_queue.h"
#include "cards/later.h"
#include "kit/kit.h"
#include "services/theme.h"
#include "services/palette.h"
#include "services/log.h"
#include "services/settings.h"

using toast_kind::Kind;
using toast_kind::Toast;

namespace toast {

using theme::Opaque;

// `count` depends on the kind: uploads still waiting for LinkCopied and Uploaded, the current
// image for Pasting, the number pasted for AllPasted. Pasting with count 2 and total 5 reads
// "Ctrl+V pastes image 2 of 5".
std::string first_line(const Toast& t) {
  // A count of 2 adds "2 more uploading" after the dot; 0 adds nothing.
  auto more = [&] { return t.count == 0 ? std::string() : fmt::format("  \u00b7  {} more uploading", t.count); };
  switch (t.kind) {
    case Kind::Uploading: return "Uploading";
    case Kind::LinkCopied: return "Link copied" + more();
    case Kind::Uploaded: return "Uploaded, click to copy" + more();
    case Kind::UploadFailed: return "Upload failed, the screenshot was saved";
    case Kind::UploadNotSetUp: return "Upload isn't set up, click to fix";
    case Kind::CaptureFailed: return "The screen could not be captured";
    case Kind::TakenDown: return "Deleted from Imgur";
    case Kind::StillUp: return "The upload is still up";
    case Kind::Pasting: return fmt::format("{} pastes image {} of {}", "Ctrl+V", t.count, t.total);
    case Kind::AllPasted: return fmt::format("All {} pasted", t.count);
    case Kind::PasteFailed: return "The images could not be copied";
    case Kind::UpdateReady: return fmt::format("Quarlox {} is ready", t.text);
    case Kind::Updating: return fmt::format("Updating to {}", t.text);
    case Kind::UpdateFailed: return "The update did not go in";
    case Kind::Updated: return "Updated to Quarlox " QUARLOX_VERSION;
    case Kind::Newest: return "Quarlox " QUARLOX_VERSION " is the newest";
    case Kind::CheckFailed: return "Could not check for updates";
    case Kind::NoScreenAccess: return "Quarlox can't see your screen yet";
    case Kind::WordsLost: return "Saved, but not all the words";
  }
  // The switch has no default, so a compiler with switch warnings on can point out a new kind that
  // has no text yet.
  return {};
}

std::string second_line(const Toast& t) {
  switch (t.kind) {
    case Kind::Uploading:
      // Counts of 0 and 1 both mean a single upload; 3 gives "3 in the queue".
      return t.count <= 1 ? std::string("Your link will land on the clipboard")
                          : fmt::format("{} in the queue", t.count);
    // The card shows a long link cut short; a click still copies all of it.
    case Kind::LinkCopied:
    // Only the shown text goes through outside_text; clicked() copies t.text itself.
    case Kind::Uploaded: return base::outside_text(t.text);
    // For these kinds the sender writes the second line, so an empty text leaves it blank.
    case Kind::UploadFailed:
    case Kind::UploadNotSetUp:
    case Kind::StillUp:
    case Kind::UpdateFailed:
    case Kind::CheckFailed:
    case Kind::WordsLost: return t.text;
    case Kind::CaptureFailed: return "Press your hotkey to try again";
    case Kind::TakenDown: return "The link no longer works. Your screenshot is still here.";
    case Kind::Pasting: return "Click here to stop after this one";
    case Kind::AllPasted: return "The last one stays on the clipboard";
    case Kind::PasteFailed: return "Their files could not be read, or the clipboard stayed busy";
    case Kind::UpdateReady: return "Click to update. It restarts in a few seconds.";
    case Kind::Updating: return "Quarlox restarts when it is done";
    case Kind::Updated: return "Everything is where you left it";
    case Kind::Newest: return "There is no update right now";
    case Kind::NoScreenAccess: return "Turn Quarlox on under Screen Recording, then reopen it";
  }
  return {};
}

// present() turns the result into a timer. Kinds with none wait for a click, a newer toast or a
// withdraw().
std::optional<std::chrono::milliseconds> auto_hide(Kind kind) {
  using std::chrono::seconds;
  switch (kind) {
    case Kind::Uploading:
    case Kind::Pasting:
    case Kind::UpdateReady:
    case Kind::Updating: return std::nullopt;
    case Kind::LinkCopied:
    case Kind::TakenDown:
    case Kind::AllPasted:
    case Kind::Updated:
    case Kind::Newest: return seconds(4);
    // Failures land here, and so does Uploaded, which needs time for a click. A new kind that
    // isn't listed also gets 10 s.
    default: return seconds(10);
  }
}

ToastState& state() {
  static ToastState s;
  return s;
}

namespace {

Hooks& hooks() {
  static Hooks h;
  return h;
}

// An Uploading or CaptureFailed toast never replaces an Uploaded or Pasting one.
bool protected_from(const Toast& incoming, const Toast& current) {
  // Both sides must match. A CaptureFailed may replace a LinkCopied, and a LinkCopied may replace
  // an Uploaded; only weak over strong is refused.
  const bool weak = incoming.kind == Kind::Uploading || incoming.kind == Kind::CaptureFailed;
  const bool strong = current.kind == Kind::Uploaded || current.kind == Kind::Pasting;
  return weak && strong;
}

// The kinds a capture keeps for its end; the rest go for good.
bool kept_for_capture(Kind kind) {
  // Applies to a toast that is up when the capture begins. One that arrives during the capture is
  // held whatever its kind.
  return kind == Kind::Uploading || kind == Kind::Uploaded || kind == Kind::TakenDown || kind == Kind::StillUp;
}

// A kind that isn't listed gets the warning colour, so a new good-news kind must be added above.
uint32_t dot_colour(Kind kind) {
  switch (kind) {
    case Kind::Uploading:
    case Kind::Uploaded:
    case Kind::Pasting:
    case Kind::UpdateReady:
    case Kind::Updating: return theme::value(Opaque::Accent);
    case Kind::LinkCopied:
    case Kind::TakenDown:
    case Kind::AllPasted:
    case Kind::Updated:
    case Kind::Newest: return theme::value(Opaque::Success);
    default: return theme::value(Opaque::Warning);
  }
}

}  // namespace

void set_hooks(Hooks h) { hooks() = std::move(h); }

void warm_up() {
  state().window = corner::open_window<ToastView>("toast");
  // The height of 62 is also given to bring_up and to the view's constructor; change all three
  // together.
  corner::stack(corner::Card::Toast, {.height = 62,
                                      .up_offset = []() -> std::optional<float> {
                                        const ToastState& s = state();
                                        if (!s.window || !s.showing || s.sinking) return std::nullopt;
                                        return s.offset;
                                      },
                                      .end_leave =
                                          [] {
                                            // Cuts short a leave that is under way; a toast that
                                            // is staying isn't touched.
                                            if (state().sinking) corner::hide_now(state());
                                          },
                                      .hide_for_capture = [] { return hide_for_capture(); }});
  // The paste queue's events come up on this card for the life of the app.
  static const bool following = [] {
    // Going through show() puts paste toasts under the same hold and protection rules as the
    // others. Any event other than Show takes the Pasting toast away.
    paste_queue::global().subscribe([](const paste_queue::Event& e) {
      if (e.kind == paste_queue::Event::Kind::Show) show(e.toast);
      else withdraw();
    });
    return true;
  }();
  (void)following;
}

// The content remains until clear(), so a leaving card still reports its toast. That is why the
// callers here test `sinking` first.
std::optional<Toast> showing() {
  ToastState& s = state();
  if (!s.window) return std::nullopt;
  return s.window->toast();
}

// Applies neither the capture rule nor the protection rule; both are checked in show(). Called
// directly, it replaces whatever is up.
void present(Toast t) {
  paths::log(fmt::format("toast {}: {} | {}", toast_kind::kind_name(t.kind), first_line(t), second_line(t)));
  // A leaving preview goes at once, so the toast takes the corner.
  corner::end_other_leave(corner::Card::Toast);
  ToastState& s = state();
  corner::renew_if_destroyed<ToastView>(s, "toast");
  // Without its window (the window system made none) the toast is only logged.
  if (!s.window) return;
  // A new generation: the hide timer of an earlier toast finds it changed.
  const auto [was_up, g] = corner::mark_up(s);
  // Read before t is moved into the window.
  const auto hides = auto_hide(t.kind);
  // A card already up only changes its content.
  s.window->put(std::move(t));
  // A card not yet up takes its place in the stack, then comes up in the corner.
  if (!was_up) {
    s.offset = corner::stack_offset(corner::Card::Toast);
    corner::bring_up(s.window, frost::toast_layout(), 340, 62, s.offset);
  }
  // Kinds that hide by themselves sink after their time unless a newer toast came.
  if (hides)
    later::after(*hides, s.window, [g] {
      // The timer isn't cancelled when a newer toast arrives or the card is hidden; the changed
      // generation makes it do nothing.
      if (state().generation == g) sink(false);
    });
}

void show(Toast t) {
  ToastState& s = state();
  // While a capture runs nothing is drawn: the toast is held for its end.
  if (overlay::session().active) {
    // There is one slot, so a later toast overwrites the held one, under the same protection: with
    // Uploaded held, an Uploading is dropped but a LinkCopied takes its place.
    if (s.held && protected_from(t, *s.held)) return;
    s.held = std::move(t);
    return;
  }
  // A leaving toast protects nothing, since it is on its way out anyway.
  if (!s.sinking && s.window) {
    if (auto current = showing(); current && protected_from(t, *current)) return;
  }
  present(std::move(t));
}

void sink(bool immediate) {
  ToastState& s = state();
  // Raised on both paths, so the hide timer of the toast that goes now finds itself out of date.
  const uint64_t g = ++s.generation;
  // Without motion, or with no card up, there is nothing to animate and the card is put away at
  // once.
  if (immediate || !s.showing || !kit::MOTION.load(std::memory_order_relaxed)) return corner::put_away(s);
  corner::leave_then_put_away(&state, g);
}

void hide() { sink(false); }

bool hide_for_capture() {
  ToastState& s = state();
  if (!s.showing) return false;
  // The copy is taken before hide_now() ends the showing. A leaving toast isn't kept, as its time
  // was over, and a kind that isn't kept leaves an earlier held toast in place.
  if (!s.sinking && s.window) {
    if (auto current = showing(); current && kept_for_capture(current->kind)) s.held = std::move(current);
  }
  corner::hide_now(s);
  return true;
}

// A Pasting toast may wait in the slot or be on the card, so both are looked at. Toasts of other
// kinds stay, which makes the call harmless when the queue's toast has already been replaced.
void withdraw() {
  ToastState& s = state();
  if (s.held && s.held->kind == Kind::Pasting) s.held.reset();
  if (!s.sinking && s.window) {
    if (auto current = showing(); current && current->kind == Kind::Pasting) sink(false);
  }
}

// Call it once the capture session has ended, because present() draws without asking the overlay.
void present_held() {
  auto& held = state().held;
  if (!held) return;
  Toast t = std::move(*held);
  // Moving out of an optional leaves it engaged, so without the reset the same slot would be
  // presented again next time.
  held.reset();
  present(std::move(t));
}

// ---- the view ----

ToastView::ToastView() : corner::CardWindow(QStringLiteral("Quarlox toast"), 340, 62) { render(); }

void ToastView::put(Toast t) {
  toast_ = std::move(t);
  arrived();
  render();
}

// With no toast, holds() is false and render() mounts the empty view.
void ToastView::clear() {
  clear_card();
  toast_.reset();
  render();
}

// A click normally also dismisses the card. hide_after turns false in the cases where it has to
// stay.
void ToastView::clicked() {
  bool hide_after = true;
  if (toast_) {
    switch (toast_->kind) {
      case Kind::LinkCopied:
      case Kind::Uploaded:
        // A link the clipboard did not take comes back on the card instead.
        hide_after = output::copy_link(toast_->text, toast_->count);
        break;
      case Kind::UploadNotSetUp:
        if (hooks().open_settings) hooks().open_settings();
        break;
      // Stops the queue here, and the hide below then takes the card down.
      case Kind::Pasting: paste_queue::stop(); break;
      case Kind::UpdateReady:
        // No hide is posted, since it would run after the install step and could take down a toast
        // which that step puts up.
        hide_after = false;
        base::post(this, [] {
          if (hooks().install_update) hooks().install_update();
        });
        break;
      // The remaining kinds have no action of their own; the click only dismisses them.
      default: break;
    }
  }
  if (hide_after) base::post(this, [] { toast::hide(); });
}

// Builds the whole card anew for each content. The callbacks hold a QPointer, so they do nothing
// once the view is gone.
void ToastView::render() {
  if (!toast_) return mount_empty(QStringLiteral("toast"));
  QPointer<ToastView> self = this;
  auto* face = new corner::Face(
      QStringLiteral("toast"),
      [self]() -> const std::optional<frost::Backdrop>* { return self ? &self->backdrop_ : nullptr; },
      [self] {
        if (self) self->clicked();
      });
  const frost::Backdrop* glass = face->glass();
  uint32_t dot = dot_colour(toast_->kind);
  // On glass the backdrop adapts the dot's colour. It is read once, so it stays until the next
  // render().
  if (glass) dot = glass->dot(dot);
  auto* row = new QHBoxLayout(face);
  row->setContentsMargins(14, 0, 14, 0);
  row->setSpacing(11);
  // Only kinds with work under way pulse; Pasting and UpdateReady share their colour but wait for
  // the user.
  const bool pulses = toast_->kind == Kind::Uploading || toast_->kind == Kind::Updating;
  row->addWidget(pulses ? kit::pulsing_dot(dot) : kit::dot(dot), 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout();
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // This stretch and the equal one after the labels keep the two lines centred in height.
  column->addStretch(1);
  column->addWidget(new corner::Label(QStringLiteral("toast-first"), QString::fromStdString(first_line(*toast_)),
                                      kit::text_style::TITLE, [] { return theme::rgb(theme::value(Opaque::Text)); }));
  column->addWidget(new corner::Label(QStringLiteral("toast-second"), QString::fromStdString(second_line(*toast_)),
                                      kit::text_style::CAPTION, [face] {
                                        const frost::Backdrop* b = face->glass();
                                        return theme::rgb(b ? b->second_line() : theme::value(Opaque::MutedText));
                                      }));
  column->addStretch(1);
  row->addLayout(column, 1);
  mount(face);
}

}  // namespace toast
