// The capture session: freeze of every monitor under one overlay per display.
#pragma once

namespace overlay {

// Lists the monitors and makes the hidden overlay windows ahead of the first capture.
void warm_up();
// One press of the global hotkey: starts, ignores or cancels a capture.
void begin();

}  // namespace overlay
