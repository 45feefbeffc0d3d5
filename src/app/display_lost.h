// The end of the app when its X display goes away: the captures being
// delivered are saved and recorded (or dropped whole), and the process ends
// with an error status and a log line that says why.
#pragma once

namespace display_lost {

// Installs the Qt message handler that sees the X connection break; other
// messages go where they went before. Once, before the event loop runs.
void watch();

}  // namespace display_lost
