// Desktop window, screen and pointer helpers, realised with X11.
#pragma once

namespace mac {

// Asks for permission to capture the screen when it is missing. X11 needs
// none, so this does nothing.
void ask_to_capture_screen();

}  // namespace mac
