#include "capture/output.h"
#include "capture/png.h"
#include "capture/clipboard_server.h"

#include <QClipboard>
#include <QColorSpace>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>
#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <thread>

#include "base/fs.h"
#include "library/upload.h"
#include "services/instance.h"
#include "support/temp_home.h"

using settings::Settings;

namespace {

using output::imp::Attempt;

TEST(ClipboardRetry, TriesAgainWhileBusyAtMost51Times) {
  struct Case {
    int busy;  // busy answers before the clipboard is free
    bool ok;
    int tries;
  };
  for (const Case c :
       {Case{0, true, 1}, Case{3, true, 4}, Case{50, true, 51}, Case{51, false, 51}, Case{1000, false, 51}}) {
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

// The picture on the clipboard: its PNG, the only type offered.
QImage clipboard_picture() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  EXPECT_EQ(data->formats(), QStringList{"image/png"});
  return QImage::fromData(data->data("image/png"), "PNG");
}

TEST(Clipboard, WorkerWritesTextAndPictureThroughTheUiThread) {
  base::Status text_result = base::fail("not run");
  std::thread worker([&] { text_result = output::copy_text("https://i.example/abc.png"); });  // read after join
  ASSERT_TRUE(
      testing_support::pump_until([&] { return QGuiApplication::clipboard()->text() == "https://i.example/abc.png"; }));
  worker.join();
  EXPECT_TRUE(text_result) << text_result.error().full();

  QImage picture(3, 2, QImage::Format_RGBA8888);
  picture.fill(QColor(10, 20, 30));
  base::Status image_result = base::fail("not run");
  std::thread second([&] { image_result = output::copy_image(picture); });
  ASSERT_TRUE(
      testing_support::pump_until([&] { return QGuiApplication::clipboard()->mimeData()->hasFormat("image/png"); }));
  second.join();
  EXPECT_TRUE(image_result);
  const QImage back = clipboard_picture();
  EXPECT_EQ(back.convertToFormat(QImage::Format_RGBA8888), picture);
}

TEST(Clipboard, AWriteTheWorkerStoppedWaitingForStillWritesWhatItOwns) {
  // The UI thread gets to the write only after the worker has given up and
  // its picture is gone: the write must not use the worker's memory.
  QGuiApplication::clipboard()->clear();
  // Long enough for the UI thread to reach the write first on a busy machine.
  output::imp::set_ui_wait(std::chrono::milliseconds(500));
  std::atomic<bool> worker_done = false;
  output::imp::set_write_hook([&] {
    while (!worker_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  base::Status result = base::ok();
  std::thread worker([&] {
    {
      QImage picture(7, 5, QImage::Format_RGBA8888);
      picture.fill(QColor(70, 80, 90));
      result = output::copy_image(picture);
    }
    std::vector<std::string> reuse(64, std::string(4096, 'x'));  // takes the freed memory, if any
    worker_done = true;
  });
  ASSERT_TRUE(testing_support::pump_until([&] { return worker_done.load(); }));
  worker.join();
  ASSERT_TRUE(
      testing_support::pump_until([] { return QGuiApplication::clipboard()->mimeData()->hasFormat("image/png"); }));
  output::imp::set_write_hook({});
  output::imp::set_ui_wait(std::chrono::seconds(3));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "the app did not get to the clipboard in time");
  EXPECT_EQ(clipboard_picture().pixelColor(6, 4), QColor(70, 80, 90));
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

TEST(SavePng, AFolderWhosePathIsNotUtf8IsRefusedBeforeAnythingIsMade) {
  testing_support::TempHome home;
  const auto folder = home.path() / "shots\xff" / "2026-03";
  for (const auto& [where, stem] :
       {std::pair{folder, std::string("a")}, std::pair{home.path() / "shots", std::string("b\xfe")}}) {
    auto r = output::save_png(where, stem, "png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(),
              "creating screenshot folder: its path is not UTF-8 text, which the history cannot record");
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "shots\xff"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "shots"));
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

#ifdef QUARLOX_TEST_BUILD  // holds the delivery through the test builds' command
TEST(SavePng, AFolderSwappedForALinkWhileTheFileIsWrittenKeepsNoPartOfIt) {
  testing_support::TempHome home;
  const auto folder = home.path() / "shots" / "2026-03";
  const auto moved = home.path() / "shots" / "moved";
  const auto elsewhere = home.path() / "elsewhere";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(elsewhere);
  output::register_test_commands();
  ASSERT_TRUE(instance::run_test_command("test hold-delivery 300"));
  ASSERT_EQ(home.log_count("deliveries hold for 300 ms"), 1u);
  std::thread swap([&] {
    // While the file is written and not yet named.
    for (int i = 0; i < 500 && home.log_count("delivery held for 300 ms") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::filesystem::rename(folder, moved);
    std::filesystem::create_directory_symlink(elsewhere, folder);
  });
  auto r = output::save_png(folder, "a", "bytes");
  swap.join();
  ASSERT_TRUE(instance::run_test_command("test hold-delivery 0"));
  // Saved in the folder it was begun in, or not at all: never a part left.
  for (const auto& f : {moved, elsewhere})
    for (const std::string& name : names_in(f)) EXPECT_FALSE(name.ends_with(".part")) << f << "/" << name;
  EXPECT_TRUE(r || names_in(moved).empty());
  // A file that was saved is where the answer says: in the folder it was begun in.
  if (r) {
    EXPECT_EQ(base::read_file(*r).value_or(""), "bytes") << *r;
    EXPECT_EQ(std::filesystem::canonical(r->parent_path()), std::filesystem::canonical(moved)) << *r;
  }
}
#endif

TEST(SavePng, HiddenFilesOfSavesWhoseProcessIsGoneAreRemoved) {
  testing_support::TempHome home;
  const auto shots = home.path() / "shots";
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string dead = fmt::format(".quarlox-{}-3.part", gone);
  const std::string mine = fmt::format(".quarlox-{}-999.part", getpid());  // an earlier process with this pid
  home.write("shots/" + dead, "x");
  home.write("shots/2026-03/" + mine, "x");
  home.write("shots/.quarlox-1-2.part", "x");       // its process runs
  home.write("shots/.quarlox-x-2.part", "x");       // no such name
  home.write("shots/2026-03/deeper/" + dead, "x");  // below where saves go
  output::remove_stale_partials(shots);
  EXPECT_TRUE(testing_support::pump_until(
      [&] { return !std::filesystem::exists(shots / dead) && !std::filesystem::exists(shots / "2026-03" / mine); },
      std::chrono::seconds(10)));
  EXPECT_TRUE(std::filesystem::exists(shots / ".quarlox-1-2.part"));
  EXPECT_TRUE(std::filesystem::exists(shots / ".quarlox-x-2.part"));
  EXPECT_TRUE(std::filesystem::exists(shots / "2026-03" / "deeper" / dead));
}

}  // namespace

namespace {

// Runs one delivery on a worker while the UI loop serves its clipboard write.
void run_delivery(output::Capture capture, const Settings& settings) {
  std::atomic<bool> done = false;
  std::thread worker([&] {
    output::run(std::move(capture), settings);
    done = true;
  });
  EXPECT_TRUE(testing_support::pump_until([&] { return done.load(); }, std::chrono::seconds(20)));
  worker.join();
}

// Saving into "shots" under the temporary home, without monthly folders.
Settings shots_settings(const testing_support::TempHome& home, std::string stem) {
  Settings settings;
  settings.save_folder = (home.path() / "shots").string();
  settings.monthly_folders = false;
  settings.file_name = std::move(stem);
  return settings;
}

QImage small_picture() {
  QImage picture(30, 20, QImage::Format_RGBA8888);
  picture.fill(QColor(200, 100, 50));
  return picture;
}

TEST(Run, OnlyAPlainCaptureClaimsTheClipboardTicket) {
  testing_support::TempHome home;
  const Settings settings = shots_settings(home, "t");

  const uint64_t first = upload::NEXT_CAPTURE.load();
  run_delivery({small_picture(), "app", "", false, true}, settings);
  EXPECT_EQ(upload::NEWEST_LOCAL_CAPTURE.load(), first);
  EXPECT_EQ(upload::NEXT_CAPTURE.load(), first + 1);

  run_delivery({small_picture(), "drawing", "", true, false}, settings);
  EXPECT_EQ(upload::NEXT_CAPTURE.load(), first + 2);
  EXPECT_EQ(upload::NEWEST_LOCAL_CAPTURE.load(), first) << "an upload from the drawing window leaves it";

  const std::string log = home.read("quarlox.log");
  EXPECT_NE(log.find("delivered 30x20 clipboard "), std::string::npos) << log;
  EXPECT_EQ(log.find("delivery failed"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(home.path() / "shots" / "t.png"));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "shots" / "t-2.png"));
  const QImage copied = clipboard_picture();
  EXPECT_EQ(copied.convertToFormat(QImage::Format_RGBA8888).pixelColor(0, 0), QColor(200, 100, 50));
}

TEST(Run, TheFileNameAndItsMonthlyFolderComeFromOneClockReading) {
  testing_support::TempHome home;
  Settings settings = shots_settings(home, "{date}");
  settings.monthly_folders = true;
  // The month turns between any two readings.
  int readings = 0;
  output::imp::set_clock([&] {
    base::LocalTime t;
    t.tm.tm_year = 2026 - 1900;
    t.tm.tm_mon = readings == 0 ? 0 : 1;
    t.tm.tm_mday = readings == 0 ? 31 : 1;
    t.tm.tm_hour = readings == 0 ? 23 : 0;
    t.tm.tm_min = readings == 0 ? 59 : 0;
    t.tm.tm_sec = readings == 0 ? 59 : 0;
    t.millis = readings == 0 ? 999 : 0;
    ++readings;
    return t;
  });
  run_delivery({small_picture(), "app", "", false, true}, settings);
  output::imp::set_clock({});
  EXPECT_TRUE(std::filesystem::exists(home.path() / "shots" / "2026-01" / "2026-01-31.png"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "shots" / "2026-02"));
}

TEST(Run, TheClipboardServesTheSavedFilesOwnBytesAndNothingElseIsLeftInTheFolder) {
  testing_support::TempHome home;
  run_delivery({small_picture(), "app", "", false, true}, shots_settings(home, "own"));
  const std::string file = home.read("shots/own.png");
  ASSERT_FALSE(file.empty());
  const QByteArray pasted = QGuiApplication::clipboard()->mimeData()->data("image/png");
  EXPECT_EQ(std::string(pasted.constData(), static_cast<size_t>(pasted.size())), file);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home.path() / "shots")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"own.png"}) << "the hidden file it was written to is gone";
}

TEST(PendingPng, APasteWaitsForTheBytesAndAFailedEncodeIsMadeGoodOnce) {
  output::PendingPng later;
  std::thread encoder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later.set(std::string("bytes"));
  });
  EXPECT_EQ(later.wait(std::chrono::seconds(5)), QByteArray("bytes"));
  encoder.join();

  output::PendingPng never;
  EXPECT_TRUE(never.wait(std::chrono::milliseconds(20)).isEmpty()) << "a time-out gives nothing";

  output::PendingPng failed(small_picture());
  failed.set(base::fail("no memory"));
  const QImage back = QImage::fromData(failed.wait(std::chrono::seconds(5)), "PNG");
  EXPECT_EQ(back.size(), QSize(30, 20));
}

// A paste of the clipboard's picture as the clipboard server serves it, off
// the UI thread: the picture's stream, read until it ends.
std::shared_ptr<clipboard_server::Stream> early_stream() {
  auto* item = dynamic_cast<const clipboard_server::Streamed*>(QGuiApplication::clipboard()->mimeData());
  EXPECT_TRUE(item) << "the clipboard holds a picture whose bytes are served as they come";
  return item ? item->stream() : nullptr;
}

std::function<QByteArray()> early_read() {
  auto stream = early_stream();
  if (!stream) return nullptr;
  return [stream] {
    for (;;) {
      const auto now = stream->now();
      if (now.ended) return now.whole ? QByteArray(now.data, static_cast<qsizetype>(now.length)) : QByteArray();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
}

TEST(Claim, AReadBeforeThePictureIsAnsweredWithTheDeliveredBytes) {
  testing_support::TempHome home;
  auto claim = output::claim_clipboard();
  ASSERT_TRUE(claim);
  EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->formats(), QStringList{"image/png"});
  auto later = early_read();
  ASSERT_TRUE(later) << "no bytes yet: the read must wait";
  QByteArray pasted;
  std::thread reader([&] { pasted = later(); });
  run_delivery({small_picture(), "app", "", false, true, claim}, shots_settings(home, "early"));
  reader.join();
  const std::string file = home.read("shots/early.png");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(std::string(pasted.constData(), static_cast<size_t>(pasted.size())), file);
  EXPECT_TRUE(early_stream()->now().ended) << "once the bytes are there a read is served at once";
  EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->data("image/png"), pasted) << "the claim's item stays";
  EXPECT_EQ(home.read("quarlox.log").find("delivery failed"), std::string::npos);
}

TEST(Claim, ADroppedCaptureRefusesTheWaitingReadAndLetsTheClipboardGo) {
  auto claim = output::claim_clipboard();
  ASSERT_TRUE(claim);
  auto later = early_read();
  ASSERT_TRUE(later);
  std::atomic<bool> answered = false;
  QByteArray pasted = "unset";
  std::thread reader([&] {
    pasted = later();
    answered = true;
  });
  std::thread([&] { output::drop_claim(claim); }).join();
  EXPECT_TRUE(claim->ready()) << "the refusal is there at once, not after the read's time limit";
  ASSERT_TRUE(testing_support::pump_until([&] {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    return answered.load() && (!data || !data->hasFormat("image/png"));
  }));
  reader.join();
  EXPECT_TRUE(pasted.isEmpty());

  // A claim dropped after another writer took the clipboard leaves that one alone.
  auto second = output::claim_clipboard();
  ASSERT_TRUE(second);
  ASSERT_TRUE(output::copy_text("newer"));
  output::drop_claim(second);
  QCoreApplication::processEvents();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "newer");
}

TEST(Run, AFolderThatCannotBeMadeLeavesThePictureOnTheClipboard) {
  testing_support::TempHome home;
  home.write("blocker", "a file where a folder should be");
  Settings settings;
  settings.save_folder = (home.path() / "blocker" / "shots").string();
  QImage picture(12, 34, QImage::Format_RGBA8888);
  picture.fill(QColor(1, 2, 3));
  run_delivery({picture, "app", "", false, true}, settings);
  const std::string log = home.read("quarlox.log");
  EXPECT_NE(log.find("delivery failed: The screenshot is on your clipboard, but it could not be saved "
                     "(creating screenshot folder: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("delivered "), std::string::npos);
  EXPECT_EQ(clipboard_picture().size(), QSize(12, 34));
}

TEST(CopySavedImage, CopiesTheDecodedFileOrSaysWhatItCouldNotRead) {
  testing_support::TempHome home;
  QImage picture(5, 4, QImage::Format_RGB32);
  picture.fill(QColor(9, 99, 199));
  const auto file = home.path() / "x.png";
  ASSERT_TRUE(picture.save(QString::fromStdString(file.string())));
  base::Status r = base::fail("not run");
  std::atomic<bool> done = false;
  std::thread worker([&] {
    r = output::copy_saved_image(file);
    done = true;
  });
  testing_support::pump_until([&] { return done.load(); });
  worker.join();
  EXPECT_TRUE(r) << r.error().full();
  EXPECT_EQ(clipboard_picture().size(), QSize(5, 4));

  auto missing = output::copy_saved_image(home.path() / "none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outer(), "reading the screenshot");
}

TEST(CopySavedImage, NameThatIsNotUtf8IsCopiedAndAFifoNeverWaitedFor) {
  testing_support::TempHome home;
  QImage picture(6, 2, QImage::Format_RGB32);
  picture.fill(QColor(1, 2, 3));
  const auto latin1 = home.path() / "caf\xe9.png";
  ASSERT_TRUE(picture.save(QString::fromStdString((home.path() / "x.png").string())));
  std::filesystem::rename(home.path() / "x.png", latin1);
  const auto fifo = home.path() / "pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [file, ok] : {std::pair{latin1, true}, std::pair{fifo, false}}) {
    base::Status r = base::fail("not run");
    std::atomic<bool> done = false;
    std::thread worker([&, file = file] {
      r = output::copy_saved_image(file);
      done = true;
    });
    const bool ended = testing_support::pump_until([&] { return done.load(); });
    if (!ended) close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked reader go
    worker.join();
    ASSERT_TRUE(ended) << file;
    EXPECT_EQ(static_cast<bool>(r), ok) << file;
  }
  EXPECT_EQ(clipboard_picture().size(), QSize(6, 2));
}

TEST(Deliveries, QuittingWaitsForTheFileAndServesTheClipboardMeanwhile) {
  testing_support::TempHome home;
  const Settings settings = shots_settings(home, "big");
  QImage picture(3000, 2000, QImage::Format_RGBA8888);
  picture.fill(QColor(90, 160, 30));
  output::deliver({picture, "app", "", false, false}, settings);
  // The event loop does not run here: the wait itself must serve the
  // clipboard write the delivery starts with.
  output::finish_deliveries(std::chrono::seconds(20));
  EXPECT_EQ(output::running(), 0);
  QImageReader reader(QString::fromStdString((home.path() / "shots" / "big.png").string()));
  const QImage saved = reader.read();
  ASSERT_FALSE(saved.isNull()) << reader.errorString().toStdString();
  EXPECT_EQ(saved.size(), QSize(3000, 2000));
  EXPECT_NE(home.read("quarlox.log").find("delivered 3000x2000 clipboard "), std::string::npos);
}

}  // namespace
