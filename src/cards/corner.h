// Corner card placement: the card windows (made once, never focused, shaped
// to the card with an X SHAPE mask) and the one routine that brings a card up
// in the bottom-right corner of the screen under the pointer, on its frosted
// backdrop when the glass setting asks for one.
#pragma once
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/global.h"
#include "cards/frost.h"
#include "cards/later.h"
#include "kit/kit.h"

namespace corner {

// A corner card's window: a borderless panel that never takes the focus and
// shows only the card (its mask follows the card through its slides). It
// refuses closes that come from outside, never the close of a quit. It keeps
// what both card views keep: the backdrop, the counts of cards shown and of
// clears, and the leave flag.
class CardWindow : public QWidget {
 public:
  CardWindow(const QString& title, int width, int card_height);
  // The view's render: rebuilds the card from the view's state.
  virtual void render() = 0;
  // Hides the window at once and empties the view.
  virtual void clear() = 0;
  // Whether the view has something to show.
  virtual bool holds() const = 0;
  void leave();
  // Replaces the backdrop (the old one's picture goes with it) and has the
  // new one expire.
  void set_backdrop(std::optional<frost::Backdrop> backdrop);

  const std::optional<frost::Backdrop>& backdrop() const { return backdrop_; }
  uint64_t shown() const { return shown_; }
  uint64_t cleared() const { return cleared_; }
  bool leaving() const { return leaving_; }
  // The card's rectangle in window coordinates the mask was last set to.
  QRect shaped() const { return shaped_; }
  // Sets the mask to where the card is now and flushes it to the X server.
  void reshape();

 protected:
  // A new card came in: it arrives (again).
  void arrived();
  // The common part of a clear: off the screen in this step, before any
  // render; the backdrop goes.
  void clear_card();
  // Puts the empty element `id` in place of the card.
  void mount_empty(const QString& id);
  // Puts `face` in place of the card, in its corner-card frame.
  void mount(QWidget* face);
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  bool event(QEvent* e) override;

  std::optional<frost::Backdrop> backdrop_;

 private:
  void unmount();
  QPointer<QWidget> content_;
  QPointer<QWidget> frame_;
  QRect shaped_;
  int card_height_;
  uint64_t shown_ = 0;
  uint64_t cleared_ = 0;
  bool leaving_ = false;
  // Ends with the window: a renewed window follows the settings in its place.
  base::Subscription settings_watch_;
};

// A card's state put away: not showing, not leaving, the view cleared.
template <class State>
void put_away(State& s) {
  if (!s.window) return;
  s.showing = false;
  s.sinking = false;
  s.window->clear();
}

// The immediate hide of a card: a new generation, and the card gone at once.
template <class State>
void hide_now(State& s) {
  ++s.generation;
  put_away(s);
}

// The card of `state()` leaves (110 ms) and is put away then, unless its
// generation moved on from `g` meanwhile.
template <class State>
void leave_then_put_away(State& (*state)(), uint64_t g) {
  State& s = state();
  if (!s.window) return;
  s.sinking = true;
  s.window->leave();
  later::after(std::chrono::milliseconds(110), s.window, [state, g] {
    if (state().generation == g) put_away(state());
  });
}

// The face of a card: its fill, the frosted layer while the backdrop still
// fits, and the 1 px border (rounded 12 px); a click listener and the press
// fade. `backdrop` reads the view's backdrop at paint time.
class Face : public kit::Control {
 public:
  Face(const QString& id, std::function<const std::optional<frost::Backdrop>*()> backdrop,
       std::function<void()> on_click, QWidget* parent = nullptr);
  // The backdrop when it is there and still fits, else none.
  const frost::Backdrop* glass() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::function<const std::optional<frost::Backdrop>*()> backdrop_;
};

// One line of card text in a text style's size, line height and weight:
// elided at the right, `colour` read at paint time (a card on glass paints
// some lines in colours of its backdrop).
class Label : public QWidget {
 public:
  Label(const QString& id, const QString& text, const kit::TextStyle& style, std::function<QColor()> colour,
        QWidget* parent = nullptr);
  QString text() const { return text_; }
  // The text as painted in the current width.
  QString shown() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QFont font_;
  double line_height_;
  std::function<QColor()> colour_;
};

// Places `window` (the card plus a 16-point strip below it) 14 points inside
// the bottom-right corner of the work area under the pointer, raised by
// `offset`; with glass on, waits 40 ms and has the backdrop made off the UI
// thread; then prepares the window and reveals it on the next turn of the
// event loop, unless the card was hidden meanwhile (the view holds nothing
// any more, or its count of clears moved). Returns at once.
void bring_up(CardWindow* window, const frost::Layout& layout, float width, float height, float offset);

// Makes the hidden window of a card view at start-up; none (logged as "could
// not open the {name} window: ...") when the window system made none.
void log_no_window(const char* name);
template <class View>
View* open_window(const char* name) {
  auto* view = new View();
  view->winId();  // the native window exists from now on; it stays unmapped
  if (view->windowHandle()) return view;
  log_no_window(name);
  delete view;
  return nullptr;
}

// Whether the card window's X window was destroyed by another program (a
// `windowclose`): Qt keeps using the dead id, so nothing it shows appears.
// Logs "the {name} window was destroyed from outside, so a new one is made".
bool destroyed_from_outside(QWidget* window, const char* name);

// Replaces a card window that was destroyed from outside with a new hidden
// one; the card counts as down, so the next showing brings it up.
template <class View, class State>
void renew_if_destroyed(State& s, const char* name) {
  if (!s.window || !destroyed_from_outside(s.window, name)) return;
  s.window->deleteLater();
  s.window = open_window<View>(name);
  s.showing = false;
  s.sinking = false;
  ++s.generation;
}

// Marks a card up; returns whether it was up already and the new generation.
template <class State>
std::pair<bool, uint64_t> mark_up(State& s) {
  const bool was_up = s.showing;
  s.showing = true;
  s.sinking = false;
  return {was_up, ++s.generation};
}

// Whether a compositor runs (only then is window translucency real).
bool compositing();

// Makes sure windows just hidden have left the screen: the requests are sent,
// our own visible windows repaint what they uncovered, and the X server has
// handled it all when this returns.
void clear_screen();

// The two cards that share the corner, and how they stack. A card coming up
// ends the other one's leave at once, so it takes the corner; a card not yet
// up comes up above the other while that one stays and sits in the bottom
// place (lower than the coming card is tall, with its 8 px gap), else at the
// bottom. Each card offers what the corner asks of it when it warms up;
// neither card knows the other.
enum class Card { Toast, Preview };

struct Stacked {
  float height = 0;  // the card's height, without the strip below it
  // The card's offset while it is up and not leaving.
  std::function<std::optional<float>()> up_offset;
  // Ends the card's leave at once, if it is leaving.
  std::function<void()> end_leave;
  // Puts the card away before the screens are captured; true when it was up.
  std::function<bool()> hide_for_capture;
};
void stack(Card card, Stacked stacked);

// `card` is coming up: the other card's leave ends now.
void end_other_leave(Card card);
// The offset `card` comes up at when it is not up yet.
float stack_offset(Card card);
// Puts both cards away before the screens are frozen and makes sure they have
// left the screen; true when one was up.
bool clear_for_capture();

}  // namespace corner
