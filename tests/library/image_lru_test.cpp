// The least-recently-used picture cache and its decoder.
#include "library/image_lru.h"

#include <QImage>
#include <QImageReader>
#include <future>
#include <QThreadPool>
#include <gtest/gtest.h>
#include <zlib.h>

#include "support/temp_home.h"

using image_lru::Answer;
using image_lru::LruImages;
using testing_support::pump_until;
using testing_support::TempHome;

namespace {

class Cache : public ::testing::Test {
 protected:
  QString picture(const std::string& name, int w = 6, int h = 4) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::darkCyan);
    const QString path = QString::fromStdString((home.path() / name).string());
    EXPECT_TRUE(img.save(path, "png"));
    return path;
  }
  std::vector<uint64_t> order(const LruImages& c) { return {c.order.begin(), c.order.end()}; }
  TempHome home;
};

void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}

// A PNG whose header claims a size far beyond any screen.
std::string huge_png_header(uint32_t side) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string chunk = "IHDR";
  put32(chunk, side);
  put32(chunk, side);
  chunk += std::string("\x08\x06\x00\x00\x00", 5);
  put32(out, 13);
  out += chunk;
  put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size())));
  std::string data(64, '\0');
  uLongf packed_size = compressBound(data.size());
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(data.data()),
           data.size());
  packed.resize(packed_size);
  chunk = "IDAT" + packed;
  put32(out, static_cast<uint32_t>(packed.size()));
  out += chunk;
  put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size())));
  put32(out, 0);
  out += "IEND";
  put32(out, 0xAE426082);
  return out;
}

}  // namespace

TEST_F(Cache, EvictsTheLeastRecentlyUsed) {
  const QString a = picture("a.png"), b = picture("b.png"), c = picture("c.png");
  LruImages cache(2);
  for (const QString& r : {a, b, a, c}) cache.request(r);
  EXPECT_EQ(order(cache), (std::vector<uint64_t>{image_lru::key(c), image_lru::key(a)}));
  EXPECT_EQ(cache.map.size(), 2u);
  EXPECT_TRUE(cache.map.contains(image_lru::key(a)));
  EXPECT_FALSE(cache.map.contains(image_lru::key(b)));
  EXPECT_EQ(cache.loads, 3u);
  ASSERT_TRUE(pump_until([&] { return cache.request(a).state == Answer::Ready; }));
  EXPECT_EQ(cache.request(a).image.size(), QSize(6, 4));
  EXPECT_EQ(cache.loads, 3u);  // hits start no load
}

TEST_F(Cache, AnEvictedLoadIsAbandonedAndStartsAgainLater) {
  const QString a = picture("a.png"), b = picture("b.png"), c = picture("c.png");
  LruImages cache(2);
  // a's first load waits until the test lets it go.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  auto held = std::make_shared<std::atomic<bool>>(true);
  cache.decoder = [opened, held, a](const std::filesystem::path& p) {
    if (p == a.toStdString() && held->exchange(false)) opened.wait();
    return image_lru::decode(p);
  };
  EXPECT_EQ(cache.request(a).state, Answer::Loading);
  cache.request(b);
  cache.request(c);  // drops a's slot while its load runs
  EXPECT_FALSE(cache.map.contains(image_lru::key(a)));
  gate->set_value();
  ASSERT_TRUE(pump_until([&] { return cache.request(c).state == Answer::Ready; }));
  EXPECT_EQ(cache.loads, 3u);
  cache.request(a);  // a new load
  EXPECT_EQ(cache.loads, 4u);
  ASSERT_TRUE(pump_until([&] { return cache.request(a).state == Answer::Ready; }));
  EXPECT_EQ(cache.map.size(), 2u);
}

TEST_F(Cache, ALoadEvictedBeforeItRunsDecodesNothing) {
  const QString a = picture("a.png"), b = picture("b.png");
  LruImages cache(1);
  std::atomic<int> decoded{0};
  cache.decoder = [&decoded](const std::filesystem::path& p) {
    ++decoded;
    return image_lru::decode(p);
  };
  // Every pool thread is busy until the test lets them go, so a's load waits.
  QThreadPool* pool = QThreadPool::globalInstance();
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  for (int i = 0; i < pool->maxThreadCount(); ++i) pool->start([open] { open.wait(); });
  cache.request(a);
  cache.request(b);  // evicts a before its load has run
  gate->set_value();
  ASSERT_TRUE(pump_until([&] { return cache.request(b).state == Answer::Ready; }));
  pool->waitForDone();
  EXPECT_EQ(decoded.load(), 1);
}

TEST_F(Cache, ASizedRequestDecodesWithinItsBound) {
  const QString wide = picture("wide.png", 600, 300);
  LruImages cache(4);
  ASSERT_TRUE(pump_until([&] { return cache.request(wide, nullptr, QSize(120, 120)).state == Answer::Ready; }));
  EXPECT_EQ(cache.request(wide, nullptr, QSize(120, 120)).image.size(), QSize(120, 60));
  ASSERT_TRUE(pump_until([&] { return cache.request(wide).state == Answer::Ready; }));
  EXPECT_EQ(cache.request(wide).image.size(), QSize(600, 300));
  EXPECT_EQ(cache.map.size(), 2u);  // one slot per size
}

TEST_F(Cache, AFailedLoadIsKeptAndNotRetried) {
  home.write("fake.png", "not a picture");
  const QString fake = QString::fromStdString((home.path() / "fake.png").string());
  LruImages cache(128);
  cache.request(fake);
  ASSERT_TRUE(pump_until([&] { return cache.request(fake).state == Answer::Failed; }));
  const Answer again = cache.request(fake);
  EXPECT_EQ(again.state, Answer::Failed);
  EXPECT_FALSE(again.error.isEmpty());
  EXPECT_EQ(cache.loads, 1u);
}

TEST_F(Cache, DecodesLargeCapturesButRefusesAbsurdSizes) {
  // 9000 x 4000 at four bytes a pixel is above Qt's default 128 MiB limit.
  const QString big = picture("wide.png", 9000, 4000);
  auto decoded = image_lru::decode(big.toStdString());
  ASSERT_TRUE(decoded) << decoded.error().full();
  EXPECT_EQ(decoded->size(), QSize(9000, 4000));

  // Decoded for a reader that wants RGBA: converted in place, and a big one
  // asked to shrink is decoded straight at the smaller size.
  const auto thumb = [](QSize full) { return full.scaled(QSize(480, 300), Qt::KeepAspectRatio); };
  auto rgba = image_lru::decode_rgba(big.toStdString(), thumb);
  ASSERT_TRUE(rgba) << rgba.error().full();
  EXPECT_EQ(rgba->size(), QSize(480, 213));
  EXPECT_EQ(rgba->format(), QImage::Format_RGBA8888);
  EXPECT_EQ(rgba->pixelColor(240, 100), QColor(Qt::darkCyan));
  const QString small = picture("small.png", 2000, 1000);
  rgba = image_lru::decode_rgba(small.toStdString(), thumb);
  ASSERT_TRUE(rgba) << rgba.error().full();
  EXPECT_EQ(rgba->size(), QSize(2000, 1000));
  EXPECT_EQ(rgba->format(), QImage::Format_RGBA8888);
  EXPECT_TRUE(image_lru::is_big(QSize(9000, 4000)));
  EXPECT_FALSE(image_lru::is_big(QSize(2000, 1000)));

  home.write("huge.png", huge_png_header(100'000));
  auto refused = image_lru::decode(home.path() / "huge.png");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().full().empty());
}

TEST_F(Cache, AMappedDecodeHoldsWhatThePlainOneDoes) {
  // Every depth the PNG reader gives, and a picture too big for the limit,
  // which the reader refuses in its own way.
  struct Case {
    const char* name;
    QImage::Format format;
  } cases[] = {{"alpha.png", QImage::Format_ARGB32},
               {"opaque.png", QImage::Format_RGB32},
               {"grey.png", QImage::Format_Grayscale8},
               {"deep.png", QImage::Format_RGBA64}};
  for (const Case& c : cases) {
    QImage img(301, 97, c.format);  // an odd width: lines padded to 32 bits
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        img.setPixelColor(x, y, QColor(x % 256, y * 2, (x + y) % 256, 40 + x % 200));
    const std::filesystem::path path = home.path() / c.name;
    ASSERT_TRUE(img.save(QString::fromStdString(path.string()), "png")) << c.name;
    auto plain = image_lru::decode(path);
    auto mapped = image_lru::decode_mapped(path);
    ASSERT_TRUE(plain && mapped) << c.name;
    EXPECT_EQ(mapped->format(), plain->format()) << c.name;
    EXPECT_EQ(*mapped, *plain) << c.name;
    // The pixels outlive every copy but the last.
    const QImage kept = *mapped;
    mapped = base::fail("dropped");
    EXPECT_EQ(kept, *plain) << c.name;
  }
  home.write("huge.png", huge_png_header(100'000));
  EXPECT_FALSE(image_lru::decode_mapped(home.path() / "huge.png"));
}

// A palette PNG (1 bit, as ImageMagick writes a picture of one colour, or 8
// bits) is decoded in full colour by every decoder, so a view that scales it
// smoothly shows its colours, not a black-and-white dither.
// Two readers of one file get one decoded copy; a write to one of them stays
// its own, and a file written again is decoded again.
TEST_F(Cache, ASharedDecodeIsOneCopyPerFileUntilTheFileChanges) {
  const QString path = picture("shared.png", 40, 30);
  const std::filesystem::path file(path.toStdString());
  auto first = image_lru::decode_shared(file);
  auto second = image_lru::decode_shared(file);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->constBits(), second->constBits());
  EXPECT_EQ(*first, QImage(path).convertToFormat(first->format()));

  second->setPixel(0, 0, qRgb(255, 0, 0));
  EXPECT_NE(first->constBits(), second->constBits());
  EXPECT_EQ(first->pixel(0, 0), QColor(Qt::darkCyan).rgb());

  QImage other(50, 30, QImage::Format_RGB32);
  other.fill(Qt::yellow);
  ASSERT_TRUE(other.save(path, "png"));
  auto third = image_lru::decode_shared(file);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->size(), QSize(50, 30));
  EXPECT_EQ(third->pixel(0, 0), QColor(Qt::yellow).rgb());
  EXPECT_EQ(first->pixel(1, 1), QColor(Qt::darkCyan).rgb());  // the first copy is untouched
}

TEST_F(Cache, APalettePictureKeepsItsColoursWhenScaled) {
  const QRgb teal = qRgb(0x33, 0xcc, 0xcc), orange = qRgb(0xcc, 0x66, 0x33), blue = qRgb(0x33, 0x66, 0xcc);
  QImage one(500, 300, QImage::Format_Mono);
  one.setColorTable({teal, qRgb(255, 255, 255)});
  one.fill(0);
  QImage eight(500, 300, QImage::Format_Indexed8);
  eight.setColorTable({orange, blue, qRgb(0, 0, 0)});
  for (int y = 0; y < eight.height(); ++y)
    for (int x = 0; x < eight.width(); ++x) eight.setPixel(x, y, x < 250 ? 0 : 1);
  struct Case {
    const char* name;
    const QImage& image;
    QImage::Format written;
    QRgb left, right;
  } cases[] = {{"one.png", one, QImage::Format_Mono, teal, teal},
               {"eight.png", eight, QImage::Format_Indexed8, orange, blue}};
  for (const Case& c : cases) {
    const std::filesystem::path path = home.path() / c.name;
    ASSERT_TRUE(c.image.save(QString::fromStdString(path.string()), "png")) << c.name;
    ASSERT_EQ(QImageReader(QString::fromStdString(path.string())).imageFormat(), c.written) << c.name;
    const std::pair<const char*, base::Result<QImage>> decoded[] = {
        {"decode", image_lru::decode(path)},
        {"decode_within", image_lru::decode_within(path, QSize(250, 150))},
        // Below its size by a ratio of no whole halving, as the pane decodes it.
        {"decode_within, a third", image_lru::decode_within(path, QSize(167, 100))},
        {"decode_mapped", image_lru::decode_mapped(path)},
    };
    for (const auto& [how, image] : decoded) {
      SCOPED_TRACE(std::string(c.name) + " " + how);
      ASSERT_TRUE(image);
      // At a fifth, as the picture pane shows a large capture.
      const QImage small = image->scaled(image->size() / 5, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      EXPECT_EQ(small.pixel(small.width() / 4, small.height() / 2), c.left);
      EXPECT_EQ(small.pixel(small.width() * 3 / 4, small.height() / 2), c.right);
      EXPECT_EQ(small.pixel(small.width() / 4 + 1, small.height() / 2 + 1), c.left);
    }
  }
}
