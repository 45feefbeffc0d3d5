// The UI kit: motion flag, animations and the shared widgets.
#pragma once

namespace kit {

// Recomputes the motion flag and redraws the windows when it changed.
void apply_motion();

}  // namespace kit
