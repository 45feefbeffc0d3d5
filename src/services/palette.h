// The seven theme palettes and the active one. The settings reader checks
// theme keys against this table, and the theme module chooses from it, so it
// stands on its own below both.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

class QColor;

namespace theme {

struct Palette {
  std::string_view key;                 // the settings' "theme" value
  std::string_view display_name;        // shown on the settings page
  std::array<uint32_t, 21> opaque;      // 0x00RRGGBB
  std::array<uint32_t, 8> translucent;  // 0xRRGGBBAA
};

inline constexpr Palette VORUZU{
    "voruzu",
    "Voruzu",
    {0x111015, 0x0C0B10, 0x1B1921, 0x24202D, 0x28232F, 0x24212B, 0x0C0B10, 0xE8DDEF, 0xF4ECF8, 0x302439, 0xEEEAF2,
     0xF0EAF5, 0xB9A2CE, 0xBEB7C7, 0xA6A0AF, 0x80788E, 0xC2A2E9, 0x59C7AE, 0xE4B25E, 0xC42B3A, 0xEEEAF2},
    {0xFFFFFF10, 0xFFFFFF13, 0xFFFFFF14, 0xFFFFFF0D, 0xFFFFFF0A, 0xFFFFFF0A, 0xC2A3D033, 0xC2A2E940}};
inline constexpr Palette PAPER{
    "paper",
    "Paper",
    {0xF6F4F9, 0xECE8F1, 0xFFFFFF, 0xE6E0EE, 0xFFFFFF, 0xFFFFFF, 0x1D1A23, 0x3A2A4A, 0x4B385E, 0xF6F0FA, 0x1D1A23,
     0x17131D, 0x6E4E93, 0x4A4454, 0x665F71, 0x857E90, 0x7A45C2, 0x0B7A64, 0x8A5A00, 0xC42B3A, 0xFFFFFF},
    {0x1D1A231A, 0x1D1A2326, 0x1D1A231F, 0x1D1A2314, 0x1D1A230D, 0x1D1A2312, 0x3A2A4A59, 0x7A45C240}};
inline constexpr Palette QUARLOX_DARK{
    "quarlox-dark",
    "Quarlox Dark",
    {0x16171B, 0x111215, 0x202227, 0x2A2C33, 0x2C2E35, 0x26282E, 0x111215, 0xE97C4D, 0xF5A06F, 0x241A17, 0xFBF4E4,
     0xFFF8EA, 0xF0A27A, 0xCFC6BA, 0xB3A99D, 0x8A8279, 0xE97C4D, 0x59C7AE, 0xE4B25E, 0xC42B3A, 0xFBF4E4},
    {0xFFFFFF10, 0xFFFFFF13, 0xFFFFFF14, 0xFFFFFF0D, 0xFFFFFF0A, 0xFFFFFF0A, 0xE97C4D33, 0xE97C4D40}};
inline constexpr Palette QUARLOX_LIGHT{
    "quarlox-light",
    "Quarlox Light",
    {0xFAF6EE, 0xF1EADD, 0xFFFFFF, 0xF1E6D6, 0xFFFFFF, 0xFFFFFF, 0x1E1F23, 0xC94418, 0xA52B12, 0xFFFFFF, 0x241A17,
     0x1C1411, 0xB23C14, 0x4E433D, 0x6E625A, 0x8E8178, 0xC94418, 0x0B7A64, 0x8A5A00, 0xC42B3A, 0xFFFFFF},
    {0x241A171A, 0x241A1726, 0x241A171F, 0x241A1714, 0x241A170D, 0x241A1712, 0xC944184D, 0xC9441840}};
inline constexpr Palette MIDNIGHT{
    "midnight",
    "Midnight",
    {0x000000, 0x000000, 0x0C0C0E, 0x1A1A1F, 0x141417, 0x121215, 0x000000, 0xE8DDEF, 0xF4ECF8, 0x302439, 0xF2F2F5,
     0xFFFFFF, 0xB9A2CE, 0xC4C4CC, 0xA0A0AA, 0x77777F, 0xC2A2E9, 0x59C7AE, 0xE4B25E, 0xC42B3A, 0xF2F2F5},
    {0xFFFFFF17, 0xFFFFFF1F, 0xFFFFFF1C, 0xFFFFFF14, 0xFFFFFF0D, 0xFFFFFF0F, 0xC2A3D040, 0xC2A2E940}};
inline constexpr Palette OCEAN{
    "ocean",
    "Ocean",
    {0x0E1318, 0x0A0E12, 0x161D24, 0x1E2832, 0x212C37, 0x1C252E, 0x0A0E12, 0xD9E8F5, 0xEAF3FB, 0x1B2B3A, 0xE8EEF3,
     0xEAF1F7, 0x8FB8DC, 0xB5C0CA, 0x9AA6B1, 0x728090, 0x6CB6F5, 0x59C7AE, 0xE4B25E, 0xC42B3A, 0xE8EEF3},
    {0xFFFFFF10, 0xFFFFFF13, 0xFFFFFF14, 0xFFFFFF0D, 0xFFFFFF0A, 0xFFFFFF0A, 0x8FB8DC33, 0x6CB6F540}};
inline constexpr Palette EMBER{
    "ember",
    "Ember",
    {0x151110, 0x100C0B, 0x201A18, 0x2C2421, 0x302724, 0x2A2220, 0x100C0B, 0xF3E1D3, 0xFAEEE4, 0x3A2618, 0xF2EBE6,
     0xF5EDE7, 0xD9A27E, 0xC9BDB5, 0xAFA29A, 0x8C7D74, 0xF0935A, 0x59C7AE, 0xE4B25E, 0xC42B3A, 0xF2EBE6},
    {0xFFFFFF10, 0xFFFFFF13, 0xFFFFFF14, 0xFFFFFF0D, 0xFFFFFF0A, 0xFFFFFF0A, 0xD9A27E33, 0xF0935A40}};

inline constexpr std::array<const Palette*, 7> PALETTES = {&VORUZU,   &PAPER, &QUARLOX_DARK, &QUARLOX_LIGHT,
                                                           &MIDNIGHT, &OCEAN, &EMBER};

// Index into PALETTES of the active palette; written only by apply().
inline std::atomic<unsigned> ACTIVE{0};

inline const Palette& active() { return *PALETTES[ACTIVE.load(std::memory_order_relaxed) % PALETTES.size()]; }
// The slots of Palette::opaque by what the views paint with them; the number
// is the slot's index. Slots 19 and 20 are in every palette, and nothing
// paints with them.
enum class Opaque : unsigned {
  WindowBackground = 0,  // main and drawing window root; the knob of a switch that is on
  TitleBar = 1,
  Card = 2,             // cards and unselected grid cells
  SelectedFill = 3,     // selected toggles, pills and grid cells
  FloatingPanel = 4,    // corner cards, menus, the colour picker
  Field = 5,            // text fields, the sign-in box
  PictureBackdrop = 6,  // behind captured pictures
  PrimaryButton = 7,
  PrimaryButtonHover = 8,
  PrimaryButtonLabel = 9,
  Text = 10,
  Headline = 11,        // first part of a headline
  HeadlineAccent = 12,  // second part of a headline
  SecondaryText = 13,   // second lines, menu items, unselected pills
  MutedText = 14,       // notes, captions, labels
  FaintText = 15,       // placeholders, dim pill text
  Accent = 16,
  Success = 17,
  Warning = 18,
};

// The slots of Palette::translucent, likewise.
enum class Translucent : unsigned {
  Divider = 0,
  SelectedBorder = 1,
  ControlBorder = 2,  // button and field borders; the hover fill of buttons and menu rows
  CardBorder = 3,
  ButtonFill = 4,
  ToggleHoverFill = 5,
  PanelBorder = 6,  // menus, the colour picker, the corner cards
  TextSelection = 7,
};

// A slot's value in palette `p`: 0x00RRGGBB for an opaque slot, 0xRRGGBBAA
// for a translucent one.
constexpr uint32_t value(const Palette& p, Opaque slot) { return p.opaque[static_cast<unsigned>(slot)]; }
constexpr uint32_t value(const Palette& p, Translucent slot) { return p.translucent[static_cast<unsigned>(slot)]; }
// The same in the active palette.
inline uint32_t value(Opaque slot) { return value(active(), slot); }
inline uint32_t value(Translucent slot) { return value(active(), slot); }

// 0xRRGGBB (with `alpha`), or 0xRRGGBBAA, as a colour.
QColor rgb(uint32_t v, int alpha = 255);
QColor rgba(uint32_t v);

// An opaque slot with full alpha, and a translucent slot (alpha in the low byte).
QColor opaque(Opaque slot);
QColor translucent(Translucent slot);

// True exactly for a palette key or "system".
bool knows(std::string_view key);
// The active palette's accent slot as 0x00RRGGBB.
uint32_t accent();

// The palette index for a theme key: the key compared byte for byte, "system"
// following the desktop's preference (light gives paper, dark voruzu),
// anything else voruzu.
unsigned index_for(std::string_view key, bool desktop_dark);

}  // namespace theme
