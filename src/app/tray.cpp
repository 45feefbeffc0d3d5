#include "app/tray.h"

namespace tray {

void install() {}
void set_tooltip(const char*) {}
void match_taskbar() {}
void remove() {}

}  // namespace tray
