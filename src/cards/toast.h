// The toast card: the app's one notification surface in a screen corner.
// Until the corner cards are built this module keeps the state and rules the
// rest of the app calls into, and records each toast in the log.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "library/toast_kind.h"

namespace toast {

// The two lines the card shows for a toast.
std::string first_line(const Toast& t);
std::string second_line(const Toast& t);

struct ToastState {
  bool window = false;  // the toast window exists
  uint64_t generation = 0;
  std::optional<Toast> held;
  float offset = 0;
  bool showing = false;
  bool sinking = false;
};

ToastState& state();

void warm_up();
void show(Toast toast);
void present(Toast toast);
void sink(bool immediate);
void hide();
// Hides the card before the screens are captured; true when it was up.
bool hide_for_capture();
void withdraw();
// Presents the toast held back while a capture session ran, if any.
void present_held();

}  // namespace toast
