/*
 * Runs whole deliveries, from a picture to the saved file, the clipboard and the log line, in a
 * temporary home. A worker does the delivery while the test's thread pumps events, since the
 * clipboard write is served there. Some tests claim the clipboard first: the claim offers a
 * picture before there is one, readers wait on its stream, and the delivery later fills it or
 * drop_claim refuses it. The capture counters, the clock and the clipboard are process-wide, so
 * tests compare with a starting value or put back what they changed.
 */
#include "capture/output.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "capture/clipboard.h"
#include "capture/clipboard_picture.h"
#include "capture/clipboard_server.h"
#include "capture/selection.h"
#include "library/upload.h"
#include "support/temp_home.h"

using settings::Settings;

namespace {

using testing_support::clipboard_picture;

// Runs one delivery on a worker while the UI loop serves its clipboard write.
void run_delivery(output::Capture capture, const Settings& settings) {
  std::atomic<bool> done = false;
  std::thread worker([&] {
    output::run(std::move(capture), settings);
    done = true;
  });
  // An EXPECT, not an ASSERT: returning before the join would destroy a running std::thread, which
  // ends the process.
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

  // Earlier tests in the process may have taken tickets too, so the checks are relative to this
  // value.
  const uint64_t first = upload::NEXT_CAPTURE.load();
  run_delivery({small_picture(), "app", "", false, true}, settings);
  EXPECT_EQ(upload::NEWEST_LOCAL_CAPTURE.load(), first);
  EXPECT_EQ(upload::NEXT_CAPTURE.load(), first + 1);

  // This delivery takes a ticket number as well, but is not recorded as the newest local capture.
  run_delivery({small_picture(), "drawing", "", true, false}, settings);
  EXPECT_EQ(upload::NEXT_CAPTURE.load(), first + 2);
  EXPECT_EQ(upload::NEWEST_LOCAL_CAPTURE.load(), first) << "an upload from the drawing window leaves it";

  const std::string log = home.read("quarlox.log");
  EXPECT_NE(log.find("delivered 30x20 clipboard "), std::string::npos) << log;
  EXPECT_EQ(log.find("delivery failed"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(home.path() / "shots" / "t.png"));
  // Both deliveries have the stem "t"; the second finds it taken and gets "-2" instead of
  // overwriting the first.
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
  // The first reading is 2026-01-31 23:59:59.999 and each later one is 2026-02-01 00:00:00.000.
  // Were the folder and the name to read the clock separately, one would say January and the other
  // February.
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
  // The clock refers to a local counter, so it must go before the test returns; the delivery's
  // worker has been joined by now.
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
  // Compares the encoded bytes, not the pixels: a second encode with other settings would show the
  // same picture and still fail here.
  EXPECT_EQ(std::string(pasted.constData(), static_cast<size_t>(pasted.size())), file);
  std::vector<std::string> names;
  // The iterator lists hidden files too, so a leftover temporary file would appear among the
  // names.
  for (const auto& e : std::filesystem::directory_iterator(home.path() / "shots")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"own.png"}) << "the hidden file it was written to is gone";
}

// A paste of the clipboard's picture as the clipboard server serves it, off
// the UI thread: the picture's stream, read until it ends.
std::shared_ptr<clipboard_server::Stream> early_stream() {
  auto* item = dynamic_cast<const clipboard_server::Streamed*>(QGuiApplication::clipboard()->mimeData());
  EXPECT_TRUE(item) << "the clipboard holds a picture whose bytes are served as they come";
  return item ? item->stream() : nullptr;
}

// Call it on the UI thread, where the clipboard is looked up; the function it returns touches only
// the stream and may run on another thread. Its shared pointer keeps the stream alive even if the
// clipboard changes. An empty function means there was no stream.
std::function<QByteArray()> early_read() {
  auto stream = early_stream();
  if (!stream) return nullptr;
  return [stream] {
    for (;;) {
      const auto now = stream->now();
      // A stream can end without being whole, which is how a refusal looks; it gives an empty
      // array. The bytes are copied out, so the result does not depend on the stream's memory.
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
  // Taken before the delivery starts, so the reader below is on a stream that has no bytes yet.
  auto later = early_read();
  ASSERT_TRUE(later) << "no bytes yet: the read must wait";
  QByteArray pasted;
  std::thread reader([&] { pasted = later(); });
  // The claim travels with the capture, so the delivery fills the item already on the clipboard.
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
  // Not empty to begin with, so the empty array expected below can only be the reader's answer.
  QByteArray pasted = "unset";
  std::thread reader([&] {
    pasted = later();
    answered = true;
  });
  // This thread sits in join meanwhile and pumps nothing, so the refusal has to be in place
  // without help from the event loop.
  std::thread([&] { output::drop_claim(claim); }).join();
  EXPECT_TRUE(claim->ready()) << "the refusal is there at once, not after the read's time limit";
  // Taking the picture off the clipboard, unlike the refusal, needs the event loop to run.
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
  // Lets a clearing queued by drop_claim run before the text is checked; otherwise the check could
  // pass too early.
  QCoreApplication::processEvents();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "newer");
}

// A capture's picture is its frame's own bytes: the frame is held while the
// delivery reads it (encoder, file, thumbnail) and goes back once the
// delivery is done, though the clipboard keeps offering the picture's PNG.
TEST(Run, TheFrameGoesBackOnceItsDeliveryIsDoneWhileTheClipboardKeepsThePicture) {
  testing_support::TempHome home;
  // Two frames of B,G,R,X pixels whose fourth byte is not 255, as a 24-bit
  // screen may leave it; made to outlive the loop, should one be kept.
  std::vector<std::vector<uchar>> frames(2, std::vector<uchar>(size_t{64} * 48 * 4, 0x40));
  // Outside the loop like the pixels, because the clean-up function writes here whenever the last
  // holder lets go. Index 0 is the unclaimed case, 1 the claimed one.
  std::atomic<bool> let_go[2] = {false, false};
  for (const bool claimed : {false, true}) {
    SCOPED_TRACE(claimed ? "the clipboard claimed at the release" : "the clipboard written by the delivery");
    std::atomic<bool>& released = let_go[claimed];
    {
      // Wraps the pixels without copying them. Qt calls the function when the last QImage sharing
      // this data is gone, so the flag tells exactly when the frame is free.
      QImage frame(
          frames[claimed].data(), 64, 48, 64 * 4, QImage::Format_RGB32,
          [](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &released);
      auto picture = selection::crop(frame, {8, 4, 40, 30});
      ASSERT_TRUE(picture) << picture.error().full();
      // Drops the test's own hold, leaving the crop as the one that keeps the frame.
      frame = QImage();
      std::shared_ptr<output::PendingPng> claim = claimed ? output::claim_clipboard() : nullptr;
      ASSERT_EQ(claim != nullptr, claimed);
      EXPECT_FALSE(released) << "the crop holds the frame";
      // The picture and the claim are moved in, so no copy in this test can keep the frame alive
      // and blur the check that follows.
      run_delivery({std::move(*picture), "app", "", false, true, std::move(claim)},
                   shots_settings(home, claimed ? "claimed" : "copied"));
    }
    EXPECT_TRUE(released) << "nothing holds the frame once the delivery is done";
    const QImage copied = clipboard_picture();
    ASSERT_EQ(copied.size(), QSize(40, 30));
    // The last pixel of the crop, at (47, 33) in the frame. Its fourth byte is 0x40, yet the
    // copied picture has to be fully opaque there.
    EXPECT_EQ(copied.pixelColor(39, 29), QColor(0x40, 0x40, 0x40, 255));
  }
}

TEST(Run, AFolderThatCannotBeMadeLeavesThePictureOnTheClipboard) {
  testing_support::TempHome home;
  home.write("blocker", "a file where a folder should be");
  Settings settings;
  // A path below an ordinary file: creating the folder has to fail, whatever the user's rights.
  settings.save_folder = (home.path() / "blocker" / "shots").string();
  QImage picture(12, 34, QImage::Format_RGBA8888);
  picture.fill(QColor(1, 2, 3));
  run_delivery({picture, "app", "", false, true}, settings);
  const std::string log = home.read("quarlox.log");
  // The message tells the user that the copy worked, and the picture's size on the clipboard is
  // checked below to bear it out.
  EXPECT_NE(log.find("delivery failed: The screenshot is on your clipboard, but it could not be saved "
                     "(creating screenshot folder: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("delivered "), std::string::npos);
  EXPECT_EQ(clipboard_picture().size(), QSize(12, 34));
}

TEST(Deliveries, QuittingWaitsForTheFileAndServesTheClipboardMeanwhile) {
  testing_support::TempHome home;
  const Settings settings = shots_settings(home, "big");
  // 3000 * 2000 * 4 = 24 million bytes of pixels, which gives the delivery real work to be waited
  // for.
  QImage picture(3000, 2000, QImage::Format_RGBA8888);
  picture.fill(QColor(90, 160, 30));
  output::deliver({picture, "app", "", false, false}, settings);
  // The event loop does not run here: the wait itself must serve the
  // clipboard write the delivery starts with.
  output::finish_deliveries(std::chrono::seconds(20));
  // Checked before the file is read: with a delivery still running, the file could be missing.
  EXPECT_EQ(output::running(), 0);
  QImageReader reader(QString::fromStdString((home.path() / "shots" / "big.png").string()));
  const QImage saved = reader.read();
  ASSERT_FALSE(saved.isNull()) << reader.errorString().toStdString();
  EXPECT_EQ(saved.size(), QSize(3000, 2000));
  EXPECT_NE(home.read("quarlox.log").find("delivered 3000x2000 clipboard "), std::string::npos);
}

}  // namespace
