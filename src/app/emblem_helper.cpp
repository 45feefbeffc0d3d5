// quarlox-emblem: writes the app's emblem as PNG files, one per size, for
// the icon theme an install puts into the desktop's menus.
//
//     quarlox-emblem <folder> <size>...   writes <folder>/<size>.png for each size
#include <QImage>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "services/icon.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: quarlox-emblem <folder> <size>...\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  for (int i = 2; i < argc; ++i) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(argv[i], &end, 10);
    if (!end || *end || n < 1 || n > 1024) {
      std::fprintf(stderr, "quarlox-emblem: %s is not a size from 1 to 1024\n", argv[i]);
      return 2;
    }
    std::vector<uint8_t> pixels = icon::draw(uint32_t(n));
    const int side = int(n);
    // The emblem's bytes are red, green, blue, alpha with straight alpha.
    const QImage image(pixels.data(), side, side, side * 4, QImage::Format_RGBA8888);
    const QString file = QStringLiteral("%1/%2.png").arg(folder).arg(side);
    if (!image.save(file, "PNG")) {
      std::fprintf(stderr, "quarlox-emblem: could not write %s\n", file.toLocal8Bit().constData());
      return 1;
    }
  }
  return 0;
}
