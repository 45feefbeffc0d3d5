// The preview card of a new capture. Not built yet: its entry points keep
// their final shape and record their calls in the log.
#pragma once
#include <QImage>
#include <cstdint>

namespace preview {

struct PreviewState {
  bool window = false;
  uint64_t generation = 0;
  float offset = 0;
  bool showing = false;
  bool sinking = false;
};

PreviewState& state();
void warm_up();
// `picture`: the thumbnail-sized preview (at most 480 x 300), BGRA.
void show(QImage picture, uint64_t id, uint32_t width, uint32_t height);
// Hides the card at once (a capture session is starting).
void sink();

}  // namespace preview
