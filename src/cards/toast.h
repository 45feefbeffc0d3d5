// The toast card: the app's one notification surface in a screen corner. Its
// state and rules (hold during a capture, no replacement of an Uploaded or
// Pasting toast by a weaker one, auto-hide, leave), and its view: a rounded
// bar with a dot and two lines, on frosted glass when the setting asks.
#pragma once
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cards/corner.h"
#include "cards/frost.h"
#include "library/toast_kind.h"

namespace toast {

// The two lines the card shows for a toast.
std::string first_line(const toast_kind::Toast& t);
std::string second_line(const toast_kind::Toast& t);
// How long a kind stays up by itself; none for the kinds that stay.
std::optional<std::chrono::milliseconds> auto_hide(toast_kind::Kind kind);

class ToastView;

struct ToastState {
  QPointer<ToastView> window;  // absent until warm_up made it
  uint64_t generation = 0;
  std::optional<toast_kind::Toast> held;
  float offset = 0;
  bool showing = false;
  bool sinking = false;
};

ToastState& state();

// What the card reaches on higher floors; start-up installs them.
struct Hooks {
  std::function<void()> open_settings;   // main_window::show on Settings
  std::function<void()> install_update;  // update::install
};
void set_hooks(Hooks hooks);

void warm_up();
void show(toast_kind::Toast toast);
void present(toast_kind::Toast toast);
void sink(bool immediate);
void hide();
// Hides the card before the screens are captured; true when it was up.
bool hide_for_capture();
void withdraw();
// A copy of the toast the card holds (also while it leaves).
std::optional<toast_kind::Toast> showing();
// Presents the toast held back while a capture session ran, if any.
void present_held();

// The toast window's root view.
class ToastView : public corner::CardWindow {
 public:
  ToastView();
  void put(toast_kind::Toast toast);
  void clear() override;
  bool holds() const override { return toast_.has_value(); }
  const std::optional<toast_kind::Toast>& toast() const { return toast_; }
  // The card's click listener.
  void clicked();
  void render() override;

 private:
  std::optional<toast_kind::Toast> toast_;
};

}  // namespace toast
