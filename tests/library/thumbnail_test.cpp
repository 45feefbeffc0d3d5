// Thumbnail sizes, the box average and the thumbnail files.
#include "library/thumbnail.h"

#include <QImageReader>
#include <cstring>
#include <gtest/gtest.h>

#include "history_support.h"
#include "library/history.h"

using history_support::HistoryFiles;
using history_support::solid;

TEST(Thumbnails, Sizes) {
  struct Case {
    uint32_t w, h, tw, th;
  };
  const Case cases[] = {
      {1920, 1080, 480, 270}, {600, 1200, 150, 300},  {100, 50, 100, 50}, {400, 200, 400, 200},
      {1, 5000, 1, 300},      {5000, 1, 480, 1},      {0, 0, 1, 1},       {3840, 2160, 480, 270},
      {481, 1, 480, 1},       {7680, 4320, 480, 270},
  };
  for (const Case& c : cases)
    EXPECT_EQ(history::thumbnail_size(c.w, c.h), (history::Size{c.tw, c.th})) << c.w << "x" << c.h;
}

TEST(Thumbnails, BoxAverageCountsEverySourcePixelOnce) {
  // 3 x 2 into 2 x 1: the boxes are column 0 and columns 1..2, both rows.
  QImage src(3, 2, QImage::Format_RGBA8888);
  const uchar px[2][3][4] = {
      {{10, 0, 200, 0}, {20, 100, 0, 255}, {30, 50, 0, 255}},
      {{30, 0, 100, 0}, {40, 100, 0, 255}, {50, 51, 0, 0}},
  };
  for (int y = 0; y < 2; ++y) memcpy(src.scanLine(y), px[y], 12);
  const QImage out = history::reduce(src, {2, 1});
  ASSERT_EQ(out.size(), QSize(2, 1));
  const uchar* o = out.constScanLine(0);
  // Left: (10+30)/2, 0, (200+100)/2, 0 — colour kept under transparent alpha.
  EXPECT_EQ((std::vector<int>{o[0], o[1], o[2], o[3]}), (std::vector<int>{20, 0, 150, 0}));
  // Right: mean of four pixels per channel, rounded.
  EXPECT_EQ((std::vector<int>{o[4], o[5], o[6], o[7]}), (std::vector<int>{35, 75, 0, 191}));
}

TEST(Thumbnails, AFrozenScreensWordsAreReducedAsTheirOpaqueColours) {
  // B,G,R,X words whose fourth byte is whatever the X server left there.
  QImage screen(5, 3, QImage::Format_RGB32);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      uchar* p = screen.scanLine(y) + x * 4;
      p[0] = static_cast<uchar>(10 * x), p[1] = static_cast<uchar>(40 * y), p[2] = static_cast<uchar>(200 - x),
      p[3] = 7;
    }
  const QImage out = history::reduce(screen, {2, 2});
  EXPECT_EQ(out, history::reduce(screen.convertToFormat(QImage::Format_RGBA8888), {2, 2}));
  EXPECT_EQ(out.pixelColor(0, 0).alpha(), 255);
}

TEST_F(HistoryFiles, ThumbnailIsAnRgbJpegWithoutTemporaryLeftOver) {
  // Fully transparent red: the thumbnail keeps red rather than blending it away.
  ASSERT_TRUE(history::write_thumbnail(42, solid(48, 30, QColor(255, 0, 0, 0))));
  const auto path = history::thumbnail_path(42);
  EXPECT_EQ(path, home.path() / "thumbnails" / "42.jpg");
  QImageReader reader(QString::fromStdString(path.string()));
  EXPECT_EQ(reader.format(), "jpeg");
  const QImage back = reader.read();
  ASSERT_FALSE(back.isNull());
  EXPECT_EQ(back.size(), QSize(48, 30));
  EXPECT_FALSE(back.hasAlphaChannel());
  const QColor c = back.pixelColor(24, 15);
  EXPECT_GT(c.red(), 240);
  EXPECT_LT(c.green(), 15);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "thumbnails" / "42.jpg.tmp"));
  EXPECT_EQ(history::existing_thumbnails(), (history::IdSet{42}));
}

TEST_F(HistoryFiles, ThumbnailFailuresNameTheirStep) {
  home.write("thumbnails", "a file where the folder should be");
  auto r = history::write_thumbnail(1, solid(4, 4, Qt::blue));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "creating the thumbnail folder");
  std::filesystem::remove(home.path() / "thumbnails");
  std::filesystem::create_directories(home.path() / "thumbnails" / "2.jpg");  // cannot be replaced by a file
  r = history::write_thumbnail(2, solid(4, 4, Qt::blue));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "writing the thumbnail");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "thumbnails" / "2.jpg.tmp"));
}

TEST_F(HistoryFiles, ExistingThumbnailsAreNumberedStems) {
  for (const char* name : {"123.png", "abc.jpg", "-5.jpg", "+42.jpg", "7.jpg.tmp", "99", "18446744073709551616.jpg",
                           "18446744073709551615.jpg", ".8", "++3.jpg", "4.5.jpg"})
    home.write(std::string("thumbnails/") + name, "x");
  EXPECT_EQ(history::existing_thumbnails(), (history::IdSet{123, 42, 99, 18446744073709551615ull}));
}
