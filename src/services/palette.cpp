#include "services/palette.h"

#include <QColor>

namespace theme {

QColor opaque(Opaque slot) {
  const uint32_t c = value(slot);
  return QColor((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

QColor translucent(Translucent slot) {
  const uint32_t c = value(slot);
  return QColor((c >> 24) & 0xFF, (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

bool knows(std::string_view key) {
  if (key == "system") return true;
  for (const Palette* p : PALETTES)
    if (p->key == key) return true;
  return false;
}

uint32_t accent() { return value(active(), Opaque::Accent); }

unsigned index_for(std::string_view key, bool desktop_dark) {
  if (key == "system") return desktop_dark ? 0 : 1;
  for (unsigned i = 0; i < PALETTES.size(); ++i)
    if (PALETTES[i]->key == key) return i;
  return 0;
}

}  // namespace theme
