#include "capture/overlay.h"

#include "app/paths.h"

namespace overlay {

void warm_up() {}

void begin() { paths::log("capture asked for; capture is not built in this version"); }

}  // namespace overlay
