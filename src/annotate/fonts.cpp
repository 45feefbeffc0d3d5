/*
 * Finds a font file for each family and turns it into a Qt font that can measure and place a line
 * of words. face asks the disk at each call, while chosen keeps the first answers for the life of
 * the process, so the name from font_family and the font from screen_font stay in step even if
 * files change later. shaped_width and baseline_in work on a loaded font, and measure joins
 * loading and measuring in one call.
 */
#include "annotate/fonts.h"

#include <QApplication>
#include <QFont>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

namespace annotate {

std::filesystem::path font_root() {
#ifdef QUARLOX_TEST_BUILD
  if (const char* root = std::getenv("QUARLOX_FONT_ROOT")) return root;
#endif
  return "/usr/share/fonts/truetype";
}

std::optional<std::pair<std::filesystem::path, std::string>> face(Font family) {
  const auto index = size_t(family);
  if (index >= FONTS.size()) return std::nullopt;
  const std::filesystem::path root = font_root();
  for (const FontFile& candidate : FONTS[index].candidates) {
    std::filesystem::path path = root / candidate.file;
    std::error_code error;
    // The error_code form makes a missing or unreadable path count as false instead of throwing,
    // so the search goes on to the next candidate.
    if (std::filesystem::is_regular_file(path, error)) return std::pair{std::move(path), std::string(candidate.name)};
  }
  return std::nullopt;
}

namespace {

struct Chosen {
  std::array<std::string, 3> names;
  std::array<std::optional<std::filesystem::path>, 3> paths;
};

const Chosen& chosen() {
  static std::once_flag once;
  static Chosen* families = nullptr;  // never freed: workers may read it at exit
  // A family without a file keeps an empty name and no path, even if a font is installed later.
  std::call_once(once, [] {
    families = new Chosen();
    for (unsigned i = 0; i < FONTS.size(); ++i)
      if (auto f = face(Font(i))) {
        families->names[i] = f->second;
        families->paths[i] = f->first;
      }
  });
  return *families;
}

}  // namespace

std::string_view font_family(Font family) {
  const auto index = size_t(family);
  if (index >= FONTS.size()) return {};
  return chosen().names[index];
}

std::vector<std::pair<Font, std::string>> fonts_here() {
  std::vector<std::pair<Font, std::string>> out;
  for (unsigned i = 0; i < FONTS.size(); ++i)
    if (face(Font(i))) out.emplace_back(Font(i), FONTS[i].label);
  return out;
}

QRawFont screen_font(Font family, double px) {
  // Sizes repeat from frame to frame (the scale changes only on a resize),
  // so each (family, size) is loaded once; the table is emptied when it grows.
  static auto& loaded = *new std::map<std::pair<unsigned, int64_t>, QRawFont>();  // outlives the app
  const unsigned index = std::min(unsigned(family), unsigned(FONTS.size()));      // past the table: the app's font
  // Sizes are compared in steps of 1/1024 pixel, so 16.5 becomes 16896 and float noise does not
  // load a font twice.
  const auto key = std::pair{index, int64_t(std::llround(px * 1024))};
  if (auto it = loaded.find(key); it != loaded.end()) return it->second;
  if (loaded.size() > 256) loaded.clear();
  QRawFont font;
  const auto& path = index < FONTS.size() ? chosen().paths[index] : std::nullopt;
  if (path) font = QRawFont(QString::fromStdString(path->string()), px, QFont::PreferNoHinting);
  // Reached both when the family has no file and when its file does not load. The application's
  // font comes at its own size, so px is set afterwards.
  if (!font.isValid()) {
    font = QRawFont::fromFont(QApplication::font(), QFontDatabase::Any);
    font.setPixelSize(px);
  }
  loaded.emplace(key, font);
  return font;
}

double shaped_width(const QRawFont& font, const QString& text) {
  if (!font.isValid() || text.isEmpty()) return 0;
  const QList<quint32> glyphs = font.glyphIndexesForString(text);
  const QList<QPointF> advances = font.advancesForGlyphIndexes(
      glyphs, QRawFont::LayoutFlags(QRawFont::KernedAdvances | QRawFont::UseDesignMetrics));
  double width = 0;
  for (const QPointF& a : advances) width += a.x();
  return width;
}

double baseline_in(const QRawFont& font, double top, double height) {
  // The ascender and descender the burn reads through FreeType come from the
  // horizontal header; the screen takes the same numbers.
  double ascent = font.ascent(), descent = -font.descent();
  const QByteArray hhea = font.fontTable("hhea");
  const double em = font.unitsPerEm();
  if (hhea.size() >= 8 && em > 0) {
    // Font tables are big-endian; the cast to int16_t brings back the sign, so bytes FF 38 give
    // -200. The descender is normally negative, which is why Qt's positive descent was negated
    // above.
    auto s16 = [&](int at) { return int16_t(uint16_t(uint8_t(hhea[at])) << 8 | uint8_t(hhea[at + 1])); };
    const double f = font.pixelSize() / em;
    ascent = s16(4) * f;
    descent = s16(6) * f;
  }
  // With top 10, height 30, ascent 18 and descent -6 the line is 24 tall, the spare 6 is halved,
  // and the baseline lands at 10 + 18 + 3 = 31.
  return top + ascent + (height - (ascent - descent)) / 2;
}

float measure(const std::string& text, Font font, float px) {
  return float(shaped_width(screen_font(font, px), QString::fromStdString(text)));
}

}  // namespace annotate
