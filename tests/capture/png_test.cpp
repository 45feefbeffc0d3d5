// The encoder's row bands and kept threads: bands of any content join into
// one valid stream, pictures encoded from several threads at once and after
// the threads went idle come out exact, and idle threads end.
#include "capture/png.h"

#include <QColorSpace>
#include <QRandomGenerator>
#include <cstring>
#include <QImage>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/temp_home.h"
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

// Bytes that do not compress: the compressor stores them as they are.
QImage noise(int w, int h) {
  QImage img(w, h, QImage::Format_RGBA8888);
  QRandomGenerator random(5);
  for (int y = 0; y < h; ++y) random.fillRange(reinterpret_cast<quint32*>(img.scanLine(y)), w);
  return img;
}

}  // namespace

TEST(PngBands, JoinIntoOneValidStreamWhateverTheirContent) {
  // Flat, varied and incompressible bands end in different kinds of block,
  // and the pictures' heights split into bands of unequal rows.
  QImage flat(1500, 900, QImage::Format_RGBA8888);
  flat.fill(QColor(30, 144, 255, 200));
  QImage half = varied(1280, 1024, 9);
  for (int y = 0; y < 512; ++y) std::memset(half.scanLine(y), 0, static_cast<size_t>(half.bytesPerLine()));
  testing_support::TempHome home;
  int n = 0;
  for (const QImage& picture : {flat, half, noise(1100, 1000), varied(1024, 1024, 1), varied(1500, 700, 2),
                                varied(2001, 601, 3), varied(1111, 999, 4)})
    for (int threads : {2, 3, 7, 16}) {
      const std::string what = std::to_string(picture.width()) + "x" + std::to_string(picture.height()) + " on " +
                               std::to_string(threads) + " threads";
      EXPECT_TRUE(round_trips(picture, threads)) << what;
      auto png = png::encode(picture, threads);
      ASSERT_TRUE(png) << what;
      const std::string name = "p" + std::to_string(n++) + ".png";
      home.write(name, *png);
      const std::string file = (home.path() / name).string();
      auto checked = base::run("pngcheck", {"-q", file}, std::chrono::seconds(60));
      ASSERT_TRUE(checked) << checked.error().full();
      EXPECT_EQ(checked->status, 0) << what << ": " << checked->output;
    }
}

TEST(PngCrew, PicturesFromSeveralThreadsAndAfterAnIdleSpellAreExact) {
  // Sizes that change the number of bands and their widths from one to the next.
  const std::vector<QImage> pictures = {varied(1200, 1200, 1), varied(2000, 700, 2), varied(1100, 1000, 3),
                                        varied(1500, 900, 4)};
  for (int round = 0; round < 2; ++round)
    for (const QImage& p : pictures) EXPECT_TRUE(round_trips(p, 8));
  std::vector<std::thread> at_once;
  std::vector<int> ok(pictures.size(), 0);
  for (size_t i = 0; i < pictures.size(); ++i) at_once.emplace_back([&, i] { ok[i] = round_trips(pictures[i], 6); });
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

// ---- The encoder's output, read back strictly ----

namespace {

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
  // One thread and small pictures make one band; large pictures on several threads make row bands.
  for (const Case c :
       {Case{1, 1, 1}, Case{7, 5, 1}, Case{1500, 900, 1}, Case{1500, 900, 4}, Case{1024, 1024, 3}, Case{2000, 700, 16},
        Case{2048, 1536, 4}}) {  // several IDAT chunks, the bands' output grown in steps
    QImage picture = ui_like(c.w, c.h);
    picture.setColorSpace(QColorSpace::SRgb);
    auto png = png::encode(picture, c.threads);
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

TEST(Png, RejectsAnEmptyPicture) { EXPECT_FALSE(png::encode(QImage())); }

}  // namespace

namespace {

// A frozen screen's words: B,G,R and a fourth byte the server left, not 255.
QImage screen_words(int w, int h, uint32_t seed) {
  QImage img(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    uchar* row = img.scanLine(y);
    for (int x = 0; x < w * 4; ++x) {
      seed = seed * 1664525u + 1013904223u;
      row[x] = static_cast<uchar>(x % 4 == 3 ? 7 : (x % 64 < 32 ? seed >> 24 : (x + y) & 0xff));
    }
  }
  return img;
}

QImage decoded(const std::string& png) {
  return QImage::fromData(QByteArray::fromStdString(png), "PNG").convertToFormat(QImage::Format_RGBA8888);
}

}  // namespace

TEST(PngInput, QtsOwnWordsAndPartsOfAFrameAreReadAsTheyLie) {
  // Widths around the vector lengths; a part of a frame, whose rows are
  // further apart than its width, as a selection of a frozen screen is.
  const QImage frame = screen_words(1931, 1203, 3);
  const uchar* corner = frame.constBits() + 37 * frame.bytesPerLine() + 101 * 4;
  const QImage part(corner, 1203, 1111, frame.bytesPerLine(), QImage::Format_RGB32);
  QImage straight = varied(1601, 700, 5).convertToFormat(QImage::Format_ARGB32);
  for (const QImage& picture : {screen_words(1, 1, 1), screen_words(17, 5, 2), screen_words(33, 3, 4), part, straight})
    for (int threads : {1, 3, 8}) {
      auto png = png::encode(picture, threads);
      ASSERT_TRUE(png) << picture.width();
      QImage want = picture.convertToFormat(QImage::Format_RGBA8888);
      const QImage back = decoded(*png);
      want.setColorSpace(back.colorSpace());
      EXPECT_TRUE(back == want) << picture.width() << "x" << picture.height() << " format " << picture.format()
                                << " on " << threads << " threads";
    }
}

TEST(PngStream, TheFileIsWrittenInOrderAndItsStartComesBeforeItsEnd) {
  const QImage picture = screen_words(2400, 1600, 9);
  for (int threads : {2, 8}) {
    std::string out;
    std::vector<std::pair<size_t, std::string>> seen;  // each length told, with the bytes then
    auto made = png::encode_into(
        out, picture, [&](size_t n) { seen.emplace_back(n, std::string(out.data(), n)); }, threads);
    ASSERT_TRUE(made) << made.error().full();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, out.size());
    EXPECT_GT(seen.size(), 1u) << "the first bands are told before the rest is done";
    for (size_t i = 0; i < seen.size(); ++i) {
      if (i) {
        EXPECT_GT(seen[i].first, seen[i - 1].first);
      }
      EXPECT_EQ(seen[i].second, out.substr(0, seen[i].first)) << "bytes told never change";
    }
    EXPECT_TRUE(decoded(out) == picture.convertToFormat(QImage::Format_RGBA8888));
    auto whole = png::encode(picture, threads);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, out);
  }
}

TEST(PngMemory, APictureWhoseBandsFindNoMemoryFailsWithAnErrorAndTheProgramGoesOn) {
  // In a child whose address space is capped a little above what it holds,
  // the file's room fits but, at some cap, a band's buffers do not: the
  // encode must come back with an error (or succeed), never end the program.
  const QImage picture = varied(2048, 2048, 7);
  for (int extra_mib : {18, 19, 20, 21, 22, 24, 28, 36}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                         (static_cast<rlim_t>(extra_mib) << 20);
      const rlimit limit{cap, cap};
      setrlimit(RLIMIT_AS, &limit);
      auto png = png::encode(picture, 4);
      _exit(png ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "with " << extra_mib << " MiB to spare the encode ended the program (signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  }
}
