// The start of a capture session: a press of the hotkey hides the cards,
// freezes every monitor and shows each under its overlay.
#pragma once

namespace overlay {

// One press of the global hotkey: starts, ignores or cancels a capture.
void begin();

namespace imp {
// Whether the screen may be captured. X11 always allows it; tests swap it.
extern bool (*screen_access)();
}  // namespace imp

}  // namespace overlay
