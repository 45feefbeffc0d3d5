#include "app/mac.h"

namespace mac {

void ask_to_capture_screen() {}

}  // namespace mac
