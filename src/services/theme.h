// The choice of the active palette from the settings and the desktop's
// light or dark preference.
#pragma once
#include <QColor>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "services/palette.h"

namespace theme {

// Chooses the active palette from the Settings global and the desktop's
// preference; redraws every window when the choice changed.
void apply();

// Whether the desktop prefers a dark look: what the desktop tells (below),
// else the lightness of the desktop's own palette as it was before the app
// set its palette.
bool desktop_is_dark();

// What the desktop tells of its look: true for dark, false for light, none
// when nothing tells. Asked in this order: the desktop portal's colour scheme
// once it has answered, GTK_THEME, the XSETTINGS of the desktop's settings
// manager (Gtk/ApplicationPreferDarkTheme, Net/ThemeName), then GTK's
// settings.ini (gtk-application-prefer-dark-theme, gtk-theme-name).
std::optional<bool> desktop_tells_dark();

// What runs when the desktop's look changes (the portal's first answer and
// each change it announces): start-up installs the step that applies the
// theme and redraws the tray's emblem. Without one, apply() runs.
struct Hooks {
  std::function<void()> appearance_changed;
};
void set_hooks(Hooks hooks);

namespace imp {

// The signals behind desktop_tells_dark, each absent when not given.
struct Signals {
  std::optional<bool> portal_dark;
  std::optional<std::string> gtk_theme;  // GTK_THEME, such as "Adwaita:dark"
  std::optional<int32_t> xsettings_prefer_dark;
  std::optional<std::string> xsettings_theme;
  std::optional<bool> ini_prefer_dark;
  std::optional<std::string> ini_theme;
};
std::optional<bool> dark_from(const Signals& s);
// Whether a GTK theme's name says it is dark: a word of it (split at
// anything but letters and digits) that starts with "dark", as in
// "Greybird-dark", "Adwaita:dark" or "Arc-Darker", or "HighContrastInverse".
bool theme_name_is_dark(std::string_view name);
// The [Settings] group of a GTK settings.ini: the prefer-dark switch and the
// theme's name.
struct GtkIni {
  std::optional<bool> prefer_dark;
  std::optional<std::string> theme;
};
GtkIni read_gtk_ini(std::string_view text);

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
