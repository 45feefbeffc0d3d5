// The warm-up before the first press: the overlays made and their window
// stores and the capture buffers written into once, with nothing showing on
// screen, so that the first capture is as quick as any later one.
#pragma once
#include <functional>

namespace overlay {

// Lists the monitors and makes the hidden overlay windows ahead of the first
// capture; the warming goes on from the event loop, and `done` runs on the UI
// thread when it is over. Made again when the monitors change.
void warm_up(std::function<void()> done = nullptr);

// A press during the warm-up: the warm-up's picture, held or rehearsing,
// gives its buffers back before the press grabs the screen.
void let_warm_picture_go();

}  // namespace overlay
