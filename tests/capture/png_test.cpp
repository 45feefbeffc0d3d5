// The encoder's kept threads: pictures encoded from several threads at once
// and after the threads went idle come out exact, and idle threads end.
#include "capture/png.h"

#include <QColorSpace>
#include <QImage>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "support/threads.h"


using testing_support::threads_named;

namespace {

QImage varied(int w, int h, int seed) {
  QImage img(w, h, QImage::Format_RGBA8888);
  for (int y = 0; y < h; ++y) {
    uchar* row = img.scanLine(y);
    for (int x = 0; x < w; ++x) {
      const bool bar = ((y + seed) / 29) % 3 == 0;
      row[x * 4 + 0] = static_cast<uchar>(bar ? 235 : (x * 5 + y + seed) & 0xff);
      row[x * 4 + 1] = static_cast<uchar>(bar ? 240 : (x ^ (y + seed)) & 0xff);
      row[x * 4 + 2] = static_cast<uchar>(bar ? 250 : (y * 3 + seed) & 0xff);
      row[x * 4 + 3] = static_cast<uchar>(bar ? 255 : 128 + (x & 0x7f));
    }
  }
  return img;
}

bool round_trips(const QImage& picture, int threads) {
  auto png = png::encode(picture, threads);
  if (!png) return false;
  const QImage back = QImage::fromData(QByteArray::fromStdString(*png), "PNG").convertToFormat(QImage::Format_RGBA8888);
  QImage want = picture;
  want.setColorSpace(back.colorSpace());
  return back == want;
}


}  // namespace

TEST(PngCrew, PicturesFromSeveralThreadsAndAfterAnIdleSpellAreExact) {
  // Sizes that change the number of bands and their widths from one to the next.
  const std::vector<QImage> pictures = {varied(1200, 1200, 1), varied(2000, 700, 2), varied(1100, 1000, 3),
                                        varied(1500, 900, 4)};
  for (int round = 0; round < 2; ++round)
    for (const QImage& p : pictures) EXPECT_TRUE(round_trips(p, 8));
  std::vector<std::thread> at_once;
  std::vector<int> ok(pictures.size(), 0);
  for (size_t i = 0; i < pictures.size(); ++i)
    at_once.emplace_back([&, i] { ok[i] = round_trips(pictures[i], 6); });
  for (auto& t : at_once) t.join();
  for (size_t i = 0; i < ok.size(); ++i) EXPECT_TRUE(ok[i]) << "picture " << i;
  EXPECT_GT(threads_named("png"), 0);
  // Idle, the threads end; the next picture starts them again.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (threads_named("png") > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(threads_named("png"), 0);
  EXPECT_TRUE(round_trips(pictures[0], 8));
}
