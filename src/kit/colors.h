// The active palette as the kit reads it: one place that turns palette slots
// into QColors, so every kit view reads its colours at paint time.
//
// Until the theme module exposes its palettes this header carries the two
// palettes the kit's own tests switch between; the accessor below is the one
// seam to move onto the theme's table.
#pragma once
#include <QColor>
#include <atomic>
#include <cstdint>

namespace kit::colors {

struct Palette {
  uint32_t opaque[21];      // 0x00RRGGBB
  uint32_t translucent[8];  // 0xRRGGBBAA
};

inline constexpr Palette VORUZU{
    {0x111015, 0x0C0B10, 0x1B1921, 0x24202D, 0x28232F, 0x24212B, 0x0C0B10, 0xE8DDEF, 0xF4ECF8, 0x302439, 0xEEEAF2,
     0xF0EAF5, 0xB9A2CE, 0xBEB7C7, 0xA6A0AF, 0x80788E, 0xC2A2E9, 0x59C7AE, 0xE4B25E, 0xC42B3A, 0xEEEAF2},
    {0xFFFFFF10, 0xFFFFFF13, 0xFFFFFF14, 0xFFFFFF0D, 0xFFFFFF0A, 0xFFFFFF0A, 0xC2A3D033, 0xC2A2E940}};
inline constexpr Palette PAPER{
    {0xF6F4F9, 0xECE8F1, 0xFFFFFF, 0xE6E0EE, 0xFFFFFF, 0xFFFFFF, 0x1D1A23, 0x3A2A4A, 0x4B385E, 0xF6F0FA, 0x1D1A23,
     0x17131D, 0x6E4E93, 0x4A4454, 0x665F71, 0x857E90, 0x7A45C2, 0x0B7A64, 0x8A5A00, 0xC42B3A, 0xFFFFFF},
    {0x1D1A231A, 0x1D1A2326, 0x1D1A231F, 0x1D1A2314, 0x1D1A230D, 0x1D1A2312, 0x3A2A4A59, 0x7A45C240}};

inline constexpr const Palette* PALETTES[] = {&VORUZU, &PAPER};
inline std::atomic<unsigned> ACTIVE{0};

inline const Palette& active() { return *PALETTES[ACTIVE.load(std::memory_order_relaxed) % 2]; }

}  // namespace kit::colors

namespace kit {

// An opaque slot with full alpha.
inline QColor opaque(int slot) {
  const uint32_t v = colors::active().opaque[slot];
  return QColor((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, 255);
}
// A translucent slot, alpha in the low byte.
inline QColor translucent(int slot) {
  const uint32_t v = colors::active().translucent[slot];
  return QColor(v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}
inline uint32_t opaque_rgb(int slot) { return colors::active().opaque[slot]; }

}  // namespace kit
