// Pictures of known words for the text reader's tests and benchmark: the
// words are drawn with QPainter, and the ink of each word is measured from
// the pixels afterwards.
#pragma once
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <cmath>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "library/ocr.h"

namespace testing_support {

struct DrawnWord {
  std::string text;
  QRect ink;  // the pixels of the word that are clearly darker than the page
};

struct TextPicture {
  QImage image;  // 8-bit RGBA
  std::vector<DrawnWord> words;
  std::string text;  // the lines, words joined by one space, lines by "\n"
};

// Draws `lines` of words in black on white, `pixel_size` pixels high, from
// the top-left `margin`; lines that do not fit are left out.
inline TextPicture draw_text(QSize size, const std::vector<std::vector<std::string>>& lines, int pixel_size,
                             int margin = 20) {
  TextPicture out;
  out.image = QImage(size, QImage::Format_RGBA8888);
  out.image.fill(Qt::white);
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(pixel_size);
  const QFontMetrics metrics(font);
  const int gap = metrics.horizontalAdvance(QLatin1Char(' ')) * 2;
  struct Cell {
    std::string text;
    QRect rect;
  };
  std::vector<Cell> cells;
  {
    QPainter painter(&out.image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    int baseline = margin + metrics.ascent();
    for (const auto& line : lines) {
      if (baseline + metrics.descent() + margin > size.height()) break;
      int x = margin;
      std::string joined;
      for (const std::string& word : line) {
        const QString text = QString::fromStdString(word);
        const int advance = metrics.horizontalAdvance(text);
        if (x + advance + margin > size.width()) break;
        painter.drawText(x, baseline, text);
        cells.push_back({word, QRect(x - 2, baseline - metrics.ascent(), advance + 4, metrics.height())});
        if (!joined.empty()) joined += ' ';
        joined += word;
        x += advance + gap;
      }
      if (!out.text.empty()) out.text += '\n';
      out.text += joined;
      baseline += metrics.height() + pixel_size / 2;
    }
  }
  for (const Cell& cell : cells) {
    QRect ink;
    const QRect area = cell.rect.intersected(out.image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        if (qGray(out.image.pixel(x, y)) < 128) ink |= QRect(x, y, 1, 1);
    out.words.push_back({cell.text, ink});
  }
  return out;
}

// What is wrong with `words` as a reading of `picture`: a word that differs
// or a box edge farther than `tolerance` pixels from the word's ink. Empty
// when the words match.
inline std::string ink_mismatches(const std::vector<ocr::Word>& words, const TextPicture& picture,
                                  float tolerance = 3) {
  if (words.size() != picture.words.size())
    return fmt::format("{} words read, {} drawn", words.size(), picture.words.size());
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    const ocr::Word& w = words[i];
    const QRect& ink = picture.words[i].ink;
    const float edges[4][2] = {{w.x, float(ink.left())},
                               {w.y, float(ink.top())},
                               {w.x + w.width, float(ink.right() + 1)},
                               {w.y + w.height, float(ink.bottom() + 1)}};
    bool near = !ink.isEmpty() && w.text == picture.words[i].text;
    for (const auto& edge : edges) near = near && std::fabs(edge[0] - edge[1]) <= tolerance;
    if (!near)
      out += fmt::format("word {} \"{}\" at {},{} {}x{}, drawn \"{}\" with ink at {},{} {}x{}\n", i, w.text, w.x, w.y,
                         w.width, w.height, picture.words[i].text, ink.x(), ink.y(), ink.width(), ink.height());
  }
  return out;
}

}  // namespace testing_support
