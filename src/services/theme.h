// The choice of the active palette from the settings and the desktop's
// light or dark preference.
#pragma once
#include <QColor>
#include <cstdint>
#include <functional>
#include <optional>

#include "services/palette.h"

namespace theme {

// Chooses the active palette from the Settings global and the desktop's
// preference; redraws every window when the choice changed.
void apply();

// Whether the desktop prefers a dark look: the desktop portal's colour scheme
// once it has answered, else the lightness of the desktop's own palette as it
// was before the app set its palette.
bool desktop_is_dark();

// What runs when the desktop's look changes (the portal's first answer and
// each change it announces): start-up installs the step that applies the
// theme and redraws the tray's emblem. Without one, apply() runs.
struct Hooks {
  std::function<void()> appearance_changed;
};
void set_hooks(Hooks hooks);

// Whether the tray panel is light: on X11 the panel's tint follows the
// desktop's light/dark preference, so this reads that.
bool panel_is_light();

namespace imp {
// Test hook: a fixed desktop preference instead of the portal and palette.
void set_desktop_dark(std::optional<bool> dark);
// How many times apply() has redrawn the windows.
unsigned redraws();
}  // namespace imp

#ifdef QUARLOX_TEST_BUILD
// Test builds: the commands of this module on the local socket ("set-theme").
void register_test_commands();
#endif

}  // namespace theme
