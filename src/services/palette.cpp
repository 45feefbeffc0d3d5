/*
 * Turns packed colour numbers into QColor values, reading slots from the active palette, and
 * resolves theme keys by a linear search of the palette table.
 */
#include "services/palette.h"

#include <QColor>

namespace theme {

QColor rgb(uint32_t v, int alpha) { return QColor((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, alpha); }
QColor rgba(uint32_t v) { return QColor((v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF); }

QColor opaque(Opaque slot) { return rgb(value(slot)); }
QColor translucent(Translucent slot) { return rgba(value(slot)); }

bool knows(std::string_view key) {
  if (key == "system") return true;
  for (const Palette* p : PALETTES)
    if (p->key == key) return true;
  return false;
}

uint32_t accent() { return value(active(), Opaque::Accent); }

unsigned index_for(std::string_view key, bool desktop_dark) {
  // 0 and 1 are the places of voruzu and paper in PALETTES, so reordering that table changes this
  // choice and the fallback below.
  if (key == "system") return desktop_dark ? 0 : 1;
  for (unsigned i = 0; i < PALETTES.size(); ++i)
    if (PALETTES[i]->key == key) return i;
  return 0;
}

}  // namespace theme
