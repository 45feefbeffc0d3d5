// Writes thumbnails for the History benchmark: a distinct 480x270 JPEG per
// capture, busy as thumbnails of real screens are (a photo or gradient
// wallpaper, windows with lines of small text, a picture with grain, icons),
// at the quality the app writes its own. Each picture comes from its number,
// so a run makes the same files; files already there are kept.
//
// Usage: history_thumbnails FOLDER FIRST COUNT   (writes FIRST.jpg ... FIRST+COUNT-1.jpg)
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

constexpr int WIDTH = 480, HEIGHT = 270;

QColor random_colour(std::mt19937& rng, int low = 0, int high = 255) {
  std::uniform_int_distribution<int> c(low, high);
  return QColor(c(rng), c(rng), c(rng));
}

std::string random_word(std::mt19937& rng) {
  static const char* syllables[] = {"ba", "co", "de", "fi", "ga", "hu", "ja", "ke", "lo", "ma", "ne",
                                    "po", "ra", "si", "tu", "ve", "wo", "an", "el", "in", "or", "st"};
  std::string w;
  for (int n = 1 + int(rng() % 4); n > 0; --n) w += syllables[rng() % std::size(syllables)];
  if (rng() % 3 == 0) w[0] = char(std::toupper(w[0]));
  return w;
}

// Smooth colour with grain over `r`: a photo as a thumbnail shows it.
void photo(QImage& image, QRect r, std::mt19937& rng) {
  r = r.intersected(image.rect());
  std::uniform_real_distribution<double> phase(0, 6.28), freq(0.01, 0.06);
  const double p[3] = {phase(rng), phase(rng), phase(rng)}, f[3] = {freq(rng), freq(rng), freq(rng)};
  std::uniform_int_distribution<int> grain(-12, 12);
  for (int y = r.top(); y <= r.bottom(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = r.left(); x <= r.right(); ++x) {
      int c[3];
      for (int k = 0; k < 3; ++k)
        c[k] = std::clamp(
            int(128 + 70 * std::sin(x * f[k] + p[k]) + 50 * std::cos(y * f[(k + 1) % 3] + p[k] * 2)) + grain(rng), 0,
            255);
      line[x] = qRgb(c[0], c[1], c[2]);
    }
  }
}

QImage thumbnail(unsigned number) {
  std::mt19937 rng(number * 2654435761u + 17);
  QImage image(WIDTH, HEIGHT, QImage::Format_RGB32);
  // The wallpaper: a photo, or a gradient of two or three colours.
  if (rng() % 3 == 0) {
    photo(image, image.rect(), rng);
  } else {
    QPainter p(&image);
    QLinearGradient g(0, 0, WIDTH * (rng() % 2), HEIGHT);
    g.setColorAt(0, random_colour(rng));
    g.setColorAt(0.5 + (rng() % 40) / 100.0, random_colour(rng));
    g.setColorAt(1, random_colour(rng));
    p.fillRect(image.rect(), g);
  }
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // Windows, each with a title bar, a sidebar and lines of small text.
  for (int windows = 1 + int(rng() % 3); windows > 0; --windows) {
    const int w = 160 + int(rng() % 280), h = 100 + int(rng() % 150);
    const QRect r(int(rng() % std::max(1, WIDTH - w / 2)) - 20, int(rng() % std::max(1, HEIGHT - h / 2)) - 10, w, h);
    const bool dark = rng() % 4 == 0;
    p.fillRect(r, dark ? QColor(40, 42, 48) : QColor(246, 246, 248));
    p.fillRect(QRect(r.left(), r.top(), r.width(), 9), random_colour(rng, 150, 235));
    const int side = rng() % 2 ? 30 + int(rng() % 40) : 0;
    if (side)
      p.fillRect(QRect(r.left(), r.top() + 9, side, r.height() - 9), dark ? QColor(55, 57, 64) : QColor(232, 234, 240));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(4 + int(rng() % 5));
    p.setFont(font);
    p.setPen(dark ? QColor(220, 220, 220) : QColor(30 + int(rng() % 60), 30, 40));
    const int step = font.pixelSize() + 2;
    for (int y = r.top() + 12 + step; y < r.bottom() - 2; y += step) {
      std::string line;
      for (int words = 2 + int(rng() % 10); words > 0; --words) line += random_word(rng) + " ";
      p.drawText(QPoint(r.left() + side + 4, y), QString::fromStdString(line));
    }
    // A picture in the page now and then.
    if (rng() % 2) {
      const QRect in(r.left() + side + 20 + int(rng() % 60), r.top() + 20 + int(rng() % 40), 60 + int(rng() % 80),
                     40 + int(rng() % 50));
      p.end();
      photo(image, in.intersected(r), rng);
      p.begin(&image);
      p.setRenderHint(QPainter::Antialiasing);
    }
  }
  // A dock of coloured icons.
  const int icons = 4 + int(rng() % 8), y = HEIGHT - 16;
  for (int i = 0; i < icons; ++i) {
    QRadialGradient g(QPointF(WIDTH / 2 - icons * 7 + i * 14 + 6, y + 4), 8);
    g.setColorAt(0, random_colour(rng, 120, 255));
    g.setColorAt(1, random_colour(rng, 0, 120));
    p.setBrush(g);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(WIDTH / 2 - icons * 7 + i * 14, y, 12, 12), 3, 3);
  }
  p.end();
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FOLDER FIRST COUNT\n", argv[0]);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const unsigned first = unsigned(std::strtoul(argv[2], nullptr, 10)),
                 count = unsigned(std::strtoul(argv[3], nullptr, 10));
  for (unsigned n = first; n < first + count; ++n) {
    const QString path = QStringLiteral("%1/%2.jpg").arg(folder).arg(n);
    if (QFile::exists(path)) continue;
    // A name of this process's own: another run may be writing the same file.
    const QString tmp = QStringLiteral("%1.%2.tmp").arg(path).arg(QCoreApplication::applicationPid());
    QImageWriter writer(tmp, "jpeg");
    writer.setQuality(82);
    if (!writer.write(thumbnail(n)) || (!QFile::rename(tmp, path) && !QFile::exists(path))) {
      std::fprintf(stderr, "could not write %s\n", qPrintable(path));
      return 1;
    }
    QFile::remove(tmp);  // left only when another run wrote the file first
  }
  return 0;
}
