// The drawing window's three text families and their font files. The same
// file paints the words on screen (at the exact size, through QRawFont) and
// in the burn (through FreeType), so what the user sees is what is saved.
#pragma once
#include <QRawFont>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "annotate/drawing.h"

namespace annotate {

struct FontFile {
  const char* file;  // under the font root
  const char* name;  // the family name the file carries
};
struct Family {
  const char* label;  // also the toggle's element id
  std::array<FontFile, 3> candidates;
};

inline constexpr std::array<Family, 3> FONTS{{
    {"Sans",
     {{{"dejavu/DejaVuSans.ttf", "DejaVu Sans"},
       {"liberation2/LiberationSans-Regular.ttf", "Liberation Sans"},
       {"noto/NotoSans-Regular.ttf", "Noto Sans"}}}},
    {"Mono",
     {{{"dejavu/DejaVuSansMono.ttf", "DejaVu Sans Mono"},
       {"liberation2/LiberationMono-Regular.ttf", "Liberation Mono"},
       {"noto/NotoSansMono-Regular.ttf", "Noto Sans Mono"}}}},
    {"Serif",
     {{{"dejavu/DejaVuSerif.ttf", "DejaVu Serif"},
       {"liberation2/LiberationSerif-Regular.ttf", "Liberation Serif"},
       {"noto/NotoSerif-Regular.ttf", "Noto Serif"}}}},
}};

// Where the font files are looked for: /usr/share/fonts/truetype (test
// builds: $QUARLOX_FONT_ROOT when set).
std::filesystem::path font_root();

// The first candidate of `family` that is a regular file now (links
// followed), with its family name. Tests the disk at every call.
std::optional<std::pair<std::filesystem::path, std::string>> face(Font family);

// The family name the screen shows `family` in, fixed at first use; empty
// for a family without a file (then the application's font is used).
std::string_view font_family(Font family);

// The families that have a font file now, with their labels.
std::vector<std::pair<Font, std::string>> fonts_here();

// The screen font of `family` at `px` pixels per em: the family's file as
// font_family chose it, else the application's font. Kept per size.
QRawFont screen_font(Font family, double px);

// The width of `text` laid out in one line with kerned advances, in pixels.
double shaped_width(const QRawFont& font, const QString& text);
// The baseline of a line box `height` tall at `top` with the font's line
// (ascender to descender) centred in it, as the burn places it.
double baseline_in(const QRawFont& font, double top, double height);
float measure(const std::string& text, Font font, float px);

}  // namespace annotate
