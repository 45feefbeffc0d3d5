#include "capture/output.h"

#include <QClipboard>
#include <QColorSpace>
#include <QGuiApplication>
#include <QMimeData>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <thread>

#include "base/fs.h"
#include "support/temp_home.h"

namespace {

using output::imp::Attempt;

TEST(ClipboardRetry, TriesAgainWhileBusyAtMost51Times) {
  struct Case {
    int busy;  // busy answers before the clipboard is free
    bool ok;
    int tries;
  };
  for (const Case c : {Case{0, true, 1}, Case{3, true, 4}, Case{50, true, 51}, Case{51, false, 51}, Case{1000, false, 51}}) {
    int tries = 0, pauses = 0;
    auto r = output::imp::retry_while_busy(
        [&]() -> base::Result<Attempt> { return ++tries <= c.busy ? Attempt::Busy : Attempt::Done; },
        [&] { ++pauses; });
    EXPECT_EQ(r.has_value(), c.ok) << c.busy;
    EXPECT_EQ(tries, c.tries) << c.busy;
    EXPECT_EQ(pauses, c.tries - 1) << c.busy;
  }
}

TEST(ClipboardRetry, AnotherErrorEndsAtOnce) {
  int tries = 0;
  auto r = output::imp::retry_while_busy(
      [&]() -> base::Result<Attempt> {
        if (++tries == 2) return base::fail("rejected");
        return Attempt::Busy;
      },
      [] {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "rejected");
  EXPECT_EQ(tries, 2);
}

TEST(Clipboard, WorkerWritesTextAndPictureThroughTheUiThread) {
  base::Status text_result = base::fail("not run");
  std::thread worker([&] { text_result = output::copy_text("https://i.example/abc.png"); });
  ASSERT_TRUE(testing_support::pump_until([&] { return QGuiApplication::clipboard()->text() == "https://i.example/abc.png"; }));
  worker.join();
  EXPECT_TRUE(text_result) << text_result.error().full();

  QImage picture(3, 2, QImage::Format_RGBA8888);
  picture.fill(QColor(10, 20, 30));
  base::Status image_result = base::fail("not run");
  std::thread second([&] { image_result = output::copy_image(picture); });
  ASSERT_TRUE(testing_support::pump_until([&] { return QGuiApplication::clipboard()->mimeData()->hasImage(); }));
  second.join();
  EXPECT_TRUE(image_result);
  const QImage back = qvariant_cast<QImage>(QGuiApplication::clipboard()->mimeData()->imageData());
  EXPECT_EQ(back.convertToFormat(QImage::Format_RGBA8888), picture);
}

// ---- PNG ----

QImage ui_like(int w, int h) {
  QImage img(w, h, QImage::Format_RGBA8888);
  for (int y = 0; y < h; ++y) {
    uchar* row = img.scanLine(y);
    for (int x = 0; x < w; ++x) {
      const bool bar = (y / 37) % 3 == 0;
      row[x * 4 + 0] = static_cast<uchar>(bar ? 240 : (x * 7 + y) & 0xff);
      row[x * 4 + 1] = static_cast<uchar>(bar ? 240 : (x ^ y) & 0xff);
      row[x * 4 + 2] = static_cast<uchar>(bar ? 250 : (y * 3) & 0xff);
      row[x * 4 + 3] = 255;
    }
  }
  return img;
}

struct Decoded {
  QImage image;
  std::vector<std::string> chunks;
  int colour_type = -1;
  int bit_depth = -1;
};

// Reads a PNG with libpng itself, strictly (CRC and checksum errors fail).
Decoded decode(const std::string& bytes) {
  Decoded d;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return d;
  img.format = PNG_FORMAT_RGBA;
  QImage out(static_cast<int>(img.width), static_cast<int>(img.height), QImage::Format_RGBA8888);
  if (!png_image_finish_read(&img, nullptr, out.bits(), static_cast<png_int_32>(out.bytesPerLine()), nullptr)) {
    png_image_free(&img);
    return d;
  }
  d.image = out;
  for (size_t at = 8; at + 8 <= bytes.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const uint32_t len = (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    const std::string type = bytes.substr(at + 4, 4);
    if (type == "IHDR") {
      d.bit_depth = p[8 + 8];
      d.colour_type = p[8 + 9];
    }
    if (d.chunks.empty() || d.chunks.back() != type) d.chunks.push_back(type);
    at += 12 + len;
  }
  return d;
}

TEST(Png, EncodesExactPixelsWithOnlyTheEssentialChunks) {
  struct Case {
    int w, h, threads;
  };
  // One thread goes through libpng; large pictures go through the row bands.
  for (const Case c : {Case{1, 1, 1}, Case{7, 5, 1}, Case{1500, 900, 1}, Case{1500, 900, 4}, Case{1024, 1024, 3},
                       Case{2000, 700, 16}}) {
    QImage picture = ui_like(c.w, c.h);
    picture.setColorSpace(QColorSpace::SRgb);
    auto png = output::encode_png(picture, c.threads);
    ASSERT_TRUE(png) << png.error().full();
    const Decoded d = decode(*png);
    ASSERT_FALSE(d.image.isNull()) << c.w << "x" << c.h << " threads " << c.threads;
    QImage decoded = d.image;
    decoded.setColorSpace(picture.colorSpace());
    EXPECT_EQ(decoded, picture) << c.w << "x" << c.h << " threads " << c.threads;
    EXPECT_EQ(d.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(d.colour_type, 6);
    EXPECT_EQ(d.bit_depth, 8);
  }
}

TEST(Png, RejectsAnEmptyPicture) { EXPECT_FALSE(output::encode_png(QImage())); }

// ---- Saving ----

TEST(SavePng, TakesTheNextFreeNumberAndNeverReplaces) {
  testing_support::TempHome home;
  const auto folder = home.path() / "shots" / "2026-03";
  auto first = output::save_png(folder, "a", "one");
  auto second = output::save_png(folder, "a", "two");
  auto third = output::save_png(folder, "a", "three");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->filename(), "a.png");
  EXPECT_EQ(second->filename(), "a-2.png");
  EXPECT_EQ(third->filename(), "a-3.png");
  EXPECT_EQ(*base::read_file(*first), "one");
  EXPECT_EQ(*base::read_file(*third), "three");

  // A numbered name already there while the plain one is free: the plain one is used.
  ASSERT_TRUE(output::save_png(folder, "b-2", "x"));
  ASSERT_TRUE(output::save_png(folder, "b", "plain"));
  EXPECT_EQ(*base::read_file(folder / "b.png"), "plain");
  EXPECT_EQ(*base::read_file(folder / "b-2.png"), "x");
}

TEST(SavePng, FailuresCarryTheirPhrase) {
  testing_support::TempHome home;
  home.write("file", "x");  // a file where the folder should be
  auto r = output::save_png(home.path() / "file" / "sub", "a", "png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "creating screenshot folder");
}

}  // namespace
