// The tray item with its menu (the menu-bar item).
#pragma once

namespace tray {

void install();
void set_tooltip(const char* text);
// Redraws the emblem in the tint that matches the panel's look.
void match_taskbar();
// Removes the item; safe to call twice.
void remove();

}  // namespace tray
