// Ending a drawing: Save and Upload. With marks, the burn runs off the UI
// thread and its result is delivered as a new capture by a continuation the
// application owns, so closing the window meanwhile still delivers; without
// marks, Save closes and Upload uploads (or copies the link of) the capture
// drawn on.
#pragma once
#include <cstdint>

namespace annotate {

class DrawingView;

// Save (upload false) or Upload (true) pressed in `view`.
void finish(DrawingView& view, bool upload);

// Test builds: burns wait while held, so a test can act during "Finishing...".
void hold_burns(bool hold);

}  // namespace annotate
