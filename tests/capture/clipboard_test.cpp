/*
 * Runs the clipboard writers on worker threads while the test's own thread plays the UI thread. A
 * worker starts a copy, this thread pumps events until the effect shows, and only then joins:
 * joining first would block the thread that has to do the write. The retry loop is driven by plain
 * lambdas and needs no clipboard, and PendingPng is checked as a hand-over of bytes between two
 * threads. The clipboard and the wait and hook settings are process-wide, so a test leaves them
 * behind for the next one.
 */
#include "capture/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture/clipboard_picture.h"
#include "support/temp_home.h"

namespace {

using output::imp::Attempt;
using testing_support::clipboard_picture;

TEST(ClipboardRetry, TriesAgainWhileBusyAtMost51Times) {
  struct Case {
    int busy;  // busy answers before the clipboard is free
    bool ok;
    int tries;
  };
  // Case{50, ...} gets 50 busy answers and succeeds on try 51; one more busy answer uses up the
  // same 51 tries and fails.
  for (const Case c :
       {Case{0, true, 1}, Case{3, true, 4}, Case{50, true, 51}, Case{51, false, 51}, Case{1000, false, 51}}) {
    int tries = 0, pauses = 0;
    // The counter goes up before it is compared: with busy = 3, tries 1 to 3 answer Busy and try 4
    // answers Done, with three pauses between them.
    auto r = output::imp::retry_while_busy(
        [&]() -> base::Result<Attempt> { return ++tries <= c.busy ? Attempt::Busy : Attempt::Done; },
        [&] { ++pauses; });
    EXPECT_EQ(r.has_value(), c.ok) << c.busy;
    EXPECT_EQ(tries, c.tries) << c.busy;
    // A pause lies between two tries, never after the last one, so giving up after 51 tries costs
    // 50 pauses.
    EXPECT_EQ(pauses, c.tries - 1) << c.busy;
  }
}

TEST(ClipboardRetry, AnotherErrorEndsAtOnce) {
  int tries = 0;
  auto r = output::imp::retry_while_busy(
      [&]() -> base::Result<Attempt> {
        // The first try is Busy and the second fails, so the count of 2 below shows that only Busy
        // leads to another try.
        if (++tries == 2) return base::fail("rejected");
        return Attempt::Busy;
      },
      [] {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "rejected");
  EXPECT_EQ(tries, 2);
}

TEST(Clipboard, WorkerWritesTextAndPictureThroughTheUiThread) {
  // Starts as a failure, so a worker that stored no result cannot pass.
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
  // The text written before offers no image/png, so this can only become true through the second
  // worker's write.
  ASSERT_TRUE(
      testing_support::pump_until([&] { return QGuiApplication::clipboard()->mimeData()->hasFormat("image/png"); }));
  second.join();
  EXPECT_TRUE(image_result);
  const QImage back = clipboard_picture();
  // QImage's comparison also looks at the format, and a decoded PNG may come back in another one,
  // hence the conversion.
  EXPECT_EQ(back.convertToFormat(QImage::Format_RGBA8888), picture);
}

TEST(Clipboard, AWriteTheWorkerStoppedWaitingForStillWritesWhatItOwns) {
  // The UI thread gets to the write only after the worker has given up and
  // its picture is gone: the write must not use the worker's memory.
  QGuiApplication::clipboard()->clear();
  // Long enough for the UI thread to reach the write first on a busy machine.
  output::imp::set_ui_wait(std::chrono::milliseconds(500));
  std::atomic<bool> worker_done = false;
  // Holds the write on the thread that pumps events until worker_done is set, which happens after
  // copy_image has returned and the picture is destroyed.
  output::imp::set_write_hook([&] {
    while (!worker_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Starts as a success, so the failure expected below must come from copy_image itself.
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
  // The hook refers to worker_done on this stack, so it is taken out before the checks below,
  // which may leave the test early.
  output::imp::set_write_hook({});
  output::imp::set_ui_wait(std::chrono::seconds(3));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "the app did not get to the clipboard in time");
  // The last pixel of the 7 by 5 picture: the write had its data to the very end.
  EXPECT_EQ(clipboard_picture().pixelColor(6, 4), QColor(70, 80, 90));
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

  QImage picture(30, 20, QImage::Format_RGBA8888);
  picture.fill(QColor(200, 100, 50));
  // Unlike the two above, this one is given the picture, so after a failed encode wait() can still
  // answer with a readable PNG of it.
  output::PendingPng failed(picture);
  failed.set(base::fail("no memory"));
  const QImage back = QImage::fromData(failed.wait(std::chrono::seconds(5)), "PNG");
  EXPECT_EQ(back.size(), QSize(30, 20));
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
    // Set after r is stored; r itself is not atomic and is read only after the join.
    done = true;
  });
  testing_support::pump_until([&] { return done.load(); });
  worker.join();
  EXPECT_TRUE(r) << r.error().full();
  EXPECT_EQ(clipboard_picture().size(), QSize(5, 4));

  // Nothing pumps events here, and nothing has to: the outer text of the error names the reading
  // step as the one that failed.
  auto missing = output::copy_saved_image(home.path() / "none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outer(), "reading the screenshot");
}

TEST(CopySavedImage, NameThatIsNotUtf8IsCopiedAndAFifoNeverWaitedFor) {
  testing_support::TempHome home;
  QImage picture(6, 2, QImage::Format_RGB32);
  picture.fill(QColor(1, 2, 3));
  const auto latin1 = home.path() / "caf\xe9.png";
  // Saved under a plain name and then renamed, because a QString made from UTF-8 could not carry
  // the lone byte 0xE9.
  ASSERT_TRUE(picture.save(QString::fromStdString((home.path() / "x.png").string())));
  std::filesystem::rename(home.path() / "x.png", latin1);
  const auto fifo = home.path() / "pipe.png";
  // A FIFO without a writer blocks an ordinary open for reading, so a copy that opened it that way
  // would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [file, ok] : {std::pair{latin1, true}, std::pair{fifo, false}}) {
    base::Status r = base::fail("not run");
    std::atomic<bool> done = false;
    // The init-capture copies the path; before C++20 a lambda cannot capture a structured binding
    // directly.
    std::thread worker([&, file = file] {
      r = output::copy_saved_image(file);
      done = true;
    });
    const bool ended = testing_support::pump_until([&] { return done.load(); });
    // Opening the write end completes a reader's pending open, and closing it gives the reader end
    // of file, so the join below returns. With no reader, O_NONBLOCK makes this open fail instead
    // of hanging too.
    if (!ended) close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked reader go
    worker.join();
    ASSERT_TRUE(ended) << file;
    EXPECT_EQ(static_cast<bool>(r), ok) << file;
  }
  // The FIFO came second and failed, so the picture from the first file must still be there.
  EXPECT_EQ(clipboard_picture().size(), QSize(6, 2));
}

}  // namespace
