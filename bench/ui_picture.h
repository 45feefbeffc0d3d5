// A picture of UI-like content for the benchmarks that read a capture: flat
// panels with a little detail, which compresses as screenshots do.
#pragma once
#include <QImage>
#include <cstdint>

inline QImage ui_picture(int width, int height) {
  QImage image(width, height, QImage::Format_RGBA8888);
  const int panel_w = width / 8, panel_h = height / 8;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image.scanLine(y);
    for (int x = 0; x < width; ++x) {
      const bool panel = (x / panel_w + y / panel_h) % 2 == 0;
      const uint8_t detail = uint8_t(((x * 7) ^ (y * 3)) & 0x1F);
      row[x * 4 + 0] = uint8_t(panel ? 0x30 + detail : 0xE0 - detail);
      row[x * 4 + 1] = uint8_t(panel ? 0x2C : 0xD8);
      row[x * 4 + 2] = uint8_t(panel ? 0x38 : 0xE4 - detail);
      row[x * 4 + 3] = 0xFF;
    }
  }
  return image;
}
