#include "cards/preview.h"

#include <fmt/format.h>

#include "services/paths.h"

namespace preview {

PreviewState& state() {
  static PreviewState s;
  return s;
}

void warm_up() {}

void show(QImage picture, uint64_t id, uint32_t width, uint32_t height) {
  paths::log(fmt::format("preview of capture {} ({}x{}, picture {}x{}) asked for; the preview card is not built yet",
                         id, width, height, picture.width(), picture.height()));
}

void sink() {
  PreviewState& s = state();
  ++s.generation;
  s.showing = false;
  s.sinking = false;
}

}  // namespace preview
