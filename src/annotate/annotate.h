// The drawing window: marks drawn on a capture and burnt into a new one.
#pragma once
#include <cstdint>

namespace annotate {

// Opens the drawing window on capture `id`, or brings its open one forward.
void open(uint64_t id);

}  // namespace annotate
