// The paste queue: one capture on offer at a time, moved on after each paste,
// ended by another copy, handed over when stopped.
#include "capture/paste_queue.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "support/paste_board.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using paste_queue::Event;
namespace imp = paste_queue::imp;
namespace fs = std::filesystem;

// A small picture in one colour, with a mark that tells the files apart.
QImage picture(QColor colour, int mark) {
  QImage img(24, 16, QImage::Format_RGBA8888);
  img.fill(colour);
  QPainter p(&img);
  p.fillRect(mark, 2, 3, 3, Qt::black);
  return img;
}

std::string encoded(const QImage& img, const char* format, int quality = -1) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, format, quality);
  return bytes.toStdString();
}

class PasteQueueTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& bytes) {
    home.write(name, bytes);
    return home.path() / name;
  }
  // Three PNG captures, each with its own bytes.
  std::vector<fs::path> three() {
    return {file("a.png", encoded(picture(Qt::red, 2), "PNG")), file("b.png", encoded(picture(Qt::green, 8), "PNG")),
            file("c.png", encoded(picture(Qt::blue, 14), "PNG"))};
  }
  QByteArray bytes_of(const fs::path& f) const { return QByteArray::fromStdString(home.read(f.filename())); }
  std::string log() const { return home.read("quarlox.log"); }
  size_t log_count(const std::string& text) const { return home.log_count(text); }
  // The toasts the events asked for, as "Pasting 2/3", "AllPasted 3", "PasteFailed", "Withdraw".
  std::vector<std::string> toasts() {
    std::vector<std::string> out;
    for (const Event& e : board.take_events()) {
      if (e.kind == Event::Kind::Withdraw) out.push_back("Withdraw");
      else if (e.toast.kind == toast_kind::Kind::Pasting)
        out.push_back(fmt::format("Pasting {}/{}", e.toast.count, e.toast.total));
      else if (e.toast.kind == toast_kind::Kind::AllPasted) out.push_back(fmt::format("AllPasted {}", e.toast.count));
      else out.push_back(toast_kind::kind_name(e.toast.kind));
    }
    return out;
  }
  bool lazy_item() const { return dynamic_cast<imp::ProvideData*>(board.item.get()) != nullptr; }

  testing_support::TempHome home;
  testing_support::PasteBoard board;
};

using Toasts = std::vector<std::string>;

TEST_F(PasteQueueTest, ThreeCapturesArePastedInTurnAndTheLastStays) {
  const auto files = three();
  ASSERT_TRUE(paste_queue::copy(files));
  EXPECT_EQ(log_count("copying 3 captures to paste one after another"), 1u);
  EXPECT_EQ(toasts(), (Toasts{"Pasting 1/3"}));
  EXPECT_TRUE(board.listening);
  ASSERT_TRUE(lazy_item());
  EXPECT_EQ(board.item->formats(), QStringList{"image/png"});

  // Asking what the clipboard holds is not a paste, however long it goes on.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(board.item->hasFormat("image/png"));
    EXPECT_FALSE(board.item->hasFormat("image/tiff"));
    board.advance(300ms);
  }
  EXPECT_EQ(imp::queue()->index, 0u);
  EXPECT_TRUE(board.item->data("image/tiff").isEmpty());
  EXPECT_FALSE(imp::queue()->pasted_at);

  // A burst of requests for one paste moves the queue on once, PACING after the last.
  EXPECT_EQ(board.paste(), bytes_of(files[0]));
  board.advance(60ms);
  EXPECT_EQ(board.paste(), bytes_of(files[0]));
  board.advance(imp::PACING - 1ms);
  EXPECT_EQ(imp::queue()->index, 0u);
  board.advance(1ms);
  EXPECT_EQ(imp::queue()->index, 1u);
  EXPECT_EQ(toasts(), (Toasts{"Pasting 2/3"}));

  EXPECT_EQ(board.paste(), bytes_of(files[1]));
  board.advance(imp::PACING);
  EXPECT_EQ(toasts(), (Toasts{"Pasting 3/3"}));
  EXPECT_EQ(board.paste(), bytes_of(files[2]));
  board.advance(imp::PACING - 1ms);
  EXPECT_EQ(board.keeps, 0);  // a clipboard manager taking the clipboard over would end the queue
  board.advance(1ms);

  EXPECT_FALSE(imp::queue());
  EXPECT_FALSE(board.listening);  // presses are heard only while a queue runs
  EXPECT_FALSE(lazy_item());      // ordinary data now
  EXPECT_EQ(board.keeps, 1);      // a clipboard manager is asked to keep the last one
  EXPECT_EQ(board.paste(), bytes_of(files[2]));
  EXPECT_EQ(board.item->formats(), QStringList{"image/png"});
  EXPECT_EQ(log_count("pasted all 3 captures in the paste queue"), 1u);
  EXPECT_EQ(toasts(), (Toasts{"AllPasted 3"}));

  // The queue's own clipboard writes never ended it, and the watch stops by itself.
  board.advance(1s);
  EXPECT_EQ(log_count("something else was copied"), 0u);
  EXPECT_FALSE(imp::watching());
  EXPECT_TRUE(board.due.empty());
}

// Chromium's paste: TARGETS five times, the picture, then TARGETS a dozen
// times more, which a busy machine spreads over a few hundred milliseconds;
// a new clipboard before the last of them drops the paste. The queue moves
// on PACING after the pasting program's last request of any kind, whatever
// others ask meanwhile, and a program that never stops asking holds it back
// PASTE_LIMIT at most.
TEST_F(PasteQueueTest, APasteLastsUntilItsProgramStopsAsking) {
  const auto files = three();
  const readers::Reader chromium{0xa00000, 0xa00003, true};
  ASSERT_TRUE(paste_queue::copy(files));
  board.advance(2s);
  ++board.presses;  // Ctrl+V
  for (int i = 0; i < 5; ++i) board.ask(chromium.window);
  EXPECT_EQ(board.read_as(chromium), bytes_of(files[0]));
  for (int i = 0; i < 6; ++i) {
    board.advance(imp::PACING - 1ms);
    board.ask(chromium.window);
    board.ask(0x800001);  // another program's look moves nothing
  }
  EXPECT_EQ(imp::queue()->index, 0u);
  EXPECT_EQ(board.puts, 1);
  board.advance(imp::PACING - 1ms);
  board.ask(0x800001);
  EXPECT_EQ(imp::queue()->index, 0u);
  board.advance(1ms);
  EXPECT_EQ(imp::queue()->index, 1u);
  EXPECT_EQ(board.puts, 2);

  // Without presses no program is known to have pasted: anyone's request counts.
  board.hearing = false;
  board.advance(2s);
  EXPECT_EQ(board.read(), bytes_of(files[1]));
  board.advance(imp::PACING - 1ms);
  board.ask(0x800001);
  board.advance(imp::PACING - 1ms);
  EXPECT_EQ(imp::queue()->index, 1u);
  board.advance(1ms);
  EXPECT_EQ(imp::queue()->index, 2u);

  // A program that asks all the time.
  board.advance(2s);
  EXPECT_EQ(board.read(), bytes_of(files[2]));
  for (auto asked = 0ms; asked < imp::PASTE_LIMIT; asked += 100ms) {
    EXPECT_TRUE(imp::queue()) << asked.count();
    board.advance(100ms);
    board.ask(std::nullopt);
  }
  EXPECT_FALSE(imp::queue());
  EXPECT_EQ(toasts(), (Toasts{"Pasting 1/3", "Pasting 2/3", "Pasting 3/3", "AllPasted 3"}));
}

// Which reads of the capture on offer are pastes: a read after a key press or
// a click since the offer, whoever reads; without presses to go by, a read
// MANAGER_READ or more after the offer.
TEST_F(PasteQueueTest, OnlyAReadAfterAPressSinceTheOfferIsAPaste) {
  enum class Who { Unknown, Focused, Unfocused };
  struct Case {
    const char* what;
    bool hearing;         // the display sends presses
    bool pressed_before;  // a press before the copy
    bool pressed;         // a press after the offer
    std::chrono::milliseconds after_offer;
    Who who;
    bool paste;
  };
  const std::vector<Case> cases = {
      {"an editor's look at the new clipboard", true, false, false, 3ms, Who::Focused, false},
      {"an editor's late look", true, false, false, 3s, Who::Focused, false},
      {"a paste into the editor", true, false, true, 3ms, Who::Focused, true},
      {"a command typed into a terminal", true, false, true, 2s, Who::Unfocused, true},
      {"a clipboard manager's copy", true, false, false, 3ms, Who::Unfocused, false},
      {"a clipboard manager's slow copy", true, false, false, 3s, Who::Unfocused, false},
      {"a script's read", true, false, false, 3s, Who::Unknown, false},
      {"a read served by Qt, after a press", true, false, true, 3ms, Who::Unknown, true},
      {"only the press that copied", true, true, false, 3s, Who::Focused, false},
      {"no presses heard: soon", false, false, true, 399ms, Who::Focused, false},
      {"no presses heard: later", false, false, false, 400ms, Who::Focused, true},
      {"no presses heard: later, without the focus", false, false, false, 400ms, Who::Unfocused, true},
      {"no presses heard: an unknown reader", false, false, false, 2s, Who::Unknown, true},
  };
  for (const Case& c : cases) {
    board.hearing = c.hearing;
    board.presses += c.pressed_before;
    const auto files = three();
    ASSERT_TRUE(paste_queue::copy(files));
    board.advance(c.after_offer);
    board.presses += c.pressed;
    const QByteArray got =
        c.who == Who::Unknown ? board.read() : board.read_as({0x600000, 0x600005, c.who == Who::Focused});
    EXPECT_EQ(got, bytes_of(files[0])) << c.what;  // served either way
    EXPECT_EQ(imp::queue()->pasted_at.has_value(), c.paste) << c.what;
    paste_queue::stop();
  }
  EXPECT_EQ(toasts(), Toasts(cases.size(), "Pasting 1/3"));
}

// An editor that reads every new clipboard to see whether it can paste (as
// KolourPaint does, holding the focus) moves nothing by those looks; each of
// its pastes, made with a key press, takes the next capture. Its look at the
// next offer comes before another press, so it is still its last paste and
// takes that paste's capture.
TEST_F(PasteQueueTest, AnEditorsLooksAtEachNewOfferAreNoPastes) {
  const auto files = three();
  const readers::Reader editor{0x600000, 0x600005, true};
  ASSERT_TRUE(paste_queue::copy(files));
  for (size_t i = 0; i < files.size(); ++i) {
    board.advance(1ms);
    const QByteArray seen = i == 0 ? bytes_of(files[0]) : bytes_of(files[i - 1]);
    EXPECT_EQ(board.read_as(editor), seen);
    EXPECT_EQ(board.read_as(editor), seen);
    board.advance(2s);
    ASSERT_TRUE(imp::queue());
    EXPECT_EQ(imp::queue()->index, i);
    EXPECT_FALSE(imp::queue()->pasted_at);
    ++board.presses;  // Ctrl+Shift+V
    EXPECT_EQ(board.read_as(editor), bytes_of(files[i]));
    board.advance(17ms);
    EXPECT_EQ(board.read_as(editor), bytes_of(files[i]));  // the same paste reads again
    board.advance(imp::PACING);
  }
  EXPECT_FALSE(imp::queue());
  EXPECT_EQ(toasts(), (Toasts{"Pasting 1/3", "Pasting 2/3", "Pasting 3/3", "AllPasted 3"}));
  EXPECT_EQ(log_count("a program read capture 1 of 3 1ms after it was offered, before any key press or click, "
                      "which is not a paste"),
            1u);
  for (const char* pasted : {"1", "2"})
    EXPECT_EQ(log_count(fmt::format("the program that pasted capture {} of 3 read again before another key press or "
                                    "click, which is the same paste",
                                    pasted)),
              1u);
  EXPECT_EQ(log_count("a clipboard manager read"), 0u);  // with the focus it is no clipboard manager
}

// The editor open behind the window the captures were copied in looks at the
// first offer without the focus, as a clipboard manager reads; focused, its
// pastes still take the captures in turn, with a clipboard manager reading
// every offer beside it or not.
TEST_F(PasteQueueTest, AnEditorSeenLookingWithoutTheFocusPastesOnceFocused) {
  const readers::Reader behind{0x600000, 0x600005, false}, focused{0x600000, 0x600005, true};
  for (bool manager : {false, true}) {
    const auto files = three();
    ASSERT_TRUE(paste_queue::copy(files));
    board.advance(8ms);
    EXPECT_EQ(board.read_as(behind), bytes_of(files[0]));
    if (manager) {
      EXPECT_EQ(board.read_unfocused(), bytes_of(files[0]));
    }
    board.advance(3s);  // the editor is brought to the front
    for (size_t i = 0; i < files.size(); ++i) {
      ++board.presses;  // Ctrl+Shift+V
      EXPECT_EQ(board.read_as(focused), bytes_of(files[i]));
      board.advance(17ms);
      EXPECT_EQ(board.read_as(focused), bytes_of(files[i]));
      board.advance(imp::PACING);
      if (i + 1 == files.size()) break;
      ASSERT_TRUE(imp::queue());
      EXPECT_EQ(imp::queue()->index, i + 1);
      board.advance(2ms);
      if (manager) {
        EXPECT_EQ(board.read_unfocused(), bytes_of(files[i + 1]));
      }
      EXPECT_EQ(board.read_as(focused), bytes_of(files[i]));  // its look, before another press
      board.advance(3s);
      EXPECT_EQ(imp::queue()->index, i + 1);
      EXPECT_FALSE(imp::queue()->pasted_at);
    }
    EXPECT_FALSE(imp::queue());
    EXPECT_EQ(toasts(), (Toasts{"Pasting 1/3", "Pasting 2/3", "Pasting 3/3", "AllPasted 3"})) << manager;
  }
}

// On a busy machine the editor's look at the new offer reaches the app only
// after the press of its paste, and the paste's own read comes after the
// queue moved on: both are one paste and take the same capture. Another
// press makes the next read a paste of the next capture, and a new program
// given the editor's ids after it went is not that paste.
TEST_F(PasteQueueTest, ALookDelayedBehindThePressTakesThePastesCapture) {
  const auto files = three();
  const readers::Reader editor{0x600000, 0x600005, true};
  ASSERT_TRUE(paste_queue::copy(files));
  board.advance(2s);
  ++board.presses;
  EXPECT_EQ(board.read_as(editor), bytes_of(files[0]));  // the late look
  board.advance(400ms);
  ASSERT_EQ(imp::queue()->index, 1u);
  EXPECT_EQ(board.read_unfocused(), bytes_of(files[1]));  // a clipboard manager's copy of the new offer
  EXPECT_EQ(board.read_as(editor), bytes_of(files[0]));   // the paste's own read
  EXPECT_EQ(board.read_as(editor), bytes_of(files[0]));
  board.advance(1s);
  EXPECT_EQ(imp::queue()->index, 1u);
  EXPECT_FALSE(imp::queue()->pasted_at);
  EXPECT_EQ(log_count("the program that pasted capture 1 of 3 read again before another key press or click, "
                      "which is the same paste"),
            1u);

  ++board.presses;
  EXPECT_EQ(board.read_as(editor), bytes_of(files[1]));
  board.advance(imp::PACING);
  ASSERT_EQ(imp::queue()->index, 2u);
  board.destroy(editor.window);
  EXPECT_EQ(board.read_as(editor), bytes_of(files[2]));
  EXPECT_EQ(imp::queue()->index, 2u);
  EXPECT_FALSE(imp::queue()->pasted_at);
  EXPECT_EQ(toasts(), (Toasts{"Pasting 1/3", "Pasting 2/3", "Pasting 3/3"}));
}

// A manager that reads each new offer within milliseconds leaves the pastes in
// order, however often it reads.
TEST_F(PasteQueueTest, WithAClipboardManagerRunningThreePastesGiveTheThreeCaptures) {
  const auto files = three();
  ASSERT_TRUE(paste_queue::copy(files));
  for (size_t i = 0; i < files.size(); ++i) {
    board.advance(3ms);
    EXPECT_EQ(board.read_unfocused(), bytes_of(files[i]));
    board.advance(50ms);
    EXPECT_EQ(board.read_unfocused(), bytes_of(files[i]));
    board.advance(1s);
    ASSERT_TRUE(imp::queue());
    EXPECT_EQ(imp::queue()->index, i);  // the manager's reads moved nothing
    EXPECT_EQ(board.paste(), bytes_of(files[i]));
    board.advance(imp::PACING);
  }
  EXPECT_FALSE(imp::queue());
  EXPECT_EQ(toasts(), (Toasts{"Pasting 1/3", "Pasting 2/3", "Pasting 3/3", "AllPasted 3"}));
  EXPECT_EQ(log_count("a clipboard manager read capture 2 of 3 3ms after it was offered, which is not a paste"), 1u);
}

// A program that read an offer as a clipboard manager does stays one while
// its window lives: its later reads, after presses and however slow, move
// nothing. Once that window is gone, a new program given the same client id
// and the same window id (as the server hands them out again) is not taken
// for it, and a program whose window went before it could be followed is not
// kept at all.
TEST_F(PasteQueueTest, AManagerIsKnownWhileItsWindowLives) {
  const auto files = three();
  const readers::Reader xclip{0x800000, 0x800001, false};
  ASSERT_TRUE(paste_queue::copy(files));
  board.advance(5ms);
  EXPECT_EQ(board.read_as(xclip), bytes_of(files[0]));
  EXPECT_EQ(board.followed, std::set<uint32_t>{xclip.window});
  board.advance(2s);
  ++board.presses;
  EXPECT_EQ(board.read_as(xclip), bytes_of(files[0]));
  EXPECT_FALSE(imp::queue()->pasted_at);
  EXPECT_EQ(board.read(), bytes_of(files[0]));  // another program's read after the press pastes
  EXPECT_TRUE(imp::queue()->pasted_at);
  board.advance(imp::PACING);

  board.advance(1s);
  ++board.presses;
  EXPECT_EQ(board.read_as(xclip), bytes_of(files[1]));
  EXPECT_FALSE(imp::queue()->pasted_at);
  board.destroy(xclip.window);
  EXPECT_EQ(board.read_as(xclip), bytes_of(files[1]));
  EXPECT_TRUE(imp::queue()->pasted_at);
  board.advance(imp::PACING);

  board.destroy(xclip.window);  // the program that pasted has quit
  board.vanished.insert(xclip.window);
  EXPECT_EQ(board.read_as(xclip), bytes_of(files[2]));
  EXPECT_TRUE(board.followed.empty());
  ++board.presses;
  EXPECT_EQ(board.read_as(xclip), bytes_of(files[2]));
  EXPECT_TRUE(imp::queue()->pasted_at);
  board.advance(imp::PACING);
  EXPECT_EQ(toasts(), (Toasts{"Pasting 1/3", "Pasting 2/3", "Pasting 3/3", "AllPasted 3"}));
}

TEST_F(PasteQueueTest, FilesThatCannotBeReadAreLeftOutAndOtherPicturesBecomePng) {
  const QImage blocks = picture(QColor(200, 120, 40), 16);
  const std::string jpeg = encoded(blocks, "JPEG", 100);
  const std::string png_start = "\x89PNG not really a picture";
  fs::create_directories(home.path() / "folder.png");
  const fs::path missing = home.path() / "missing.png", folder = home.path() / "folder.png";
  const fs::path fifo = home.path() / "fifo.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // never waited for
  const fs::path junk = file("junk.jpg", "not a picture"), fake_png = file("start.png", png_start);
  const fs::path jpg = file("blocks.jpg", jpeg);
  // A name from outside cannot start a line of its own in the log.
  const fs::path forged = home.path() / "a\nuploaded b.png", shown = home.path() / "a\uFFFDuploaded b.png";

  struct Case {
    fs::path path;
    std::string left_out;  // the log line, or empty when the file is offered
  };
  const std::vector<Case> cases = {
      {missing,
       fmt::format("left {0} out of the paste queue: reading {0}: No such file or directory", missing.string())},
      {folder, fmt::format("left {0} out of the paste queue: reading {0}: it is not a regular file", folder.string())},
      {fifo, fmt::format("left {0} out of the paste queue: reading {0}: it is not a regular file", fifo.string())},
      {forged, fmt::format("left {0} out of the paste queue: reading {0}: No such file or directory", shown.string())},
      {junk, fmt::format("left {} out of the paste queue: reading the picture: ", junk.string())},
      {fake_png, ""},
      {jpg, ""},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> files{c.path};
    auto png = imp::read_from(files, 0);
    if (c.left_out.empty()) {
      ASSERT_TRUE(png) << c.path;
      EXPECT_EQ(files, std::vector<fs::path>{c.path});
    } else {
      EXPECT_FALSE(png) << c.path;
      EXPECT_TRUE(files.empty());
      EXPECT_EQ(log_count(c.left_out), 1u) << log();
    }
  }

  // A PNG goes out byte for byte; a JPEG as a PNG of the same pixels.
  std::vector<fs::path> files{fake_png, jpg};
  EXPECT_EQ(imp::read_from(files, 0)->toStdString(), png_start);
  const QByteArray converted = *imp::read_from(files, 1);
  ASSERT_TRUE(converted.startsWith("\x89PNG\r\n\x1a\n"));
  QImage expected;
  expected.loadFromData(QByteArray::fromStdString(jpeg), "JPEG");
  EXPECT_EQ(QImage::fromData(converted, "PNG").convertToFormat(QImage::Format_RGBA8888),
            expected.convertToFormat(QImage::Format_RGBA8888));

  // Skipping moves the later files down and goes on from the same place.
  files = {fake_png, missing, junk, jpg, folder};
  EXPECT_TRUE(imp::read_from(files, 1));
  EXPECT_EQ(files, (std::vector<fs::path>{fake_png, jpg, folder}));
  EXPECT_FALSE(imp::read_from(files, 2));
  EXPECT_EQ(files, (std::vector<fs::path>{fake_png, jpg}));
}

TEST_F(PasteQueueTest, AMissingFileShrinksTheCount) {
  auto files = three();
  files[1] = home.path() / "gone.png";
  ASSERT_TRUE(paste_queue::copy(files));
  // A file is read only when its turn comes.
  EXPECT_EQ(toasts(), (Toasts{"Pasting 1/3"}));
  EXPECT_EQ(log_count("out of the paste queue"), 0u);
  EXPECT_EQ(board.paste(), bytes_of(files[0]));
  board.advance(imp::PACING);
  EXPECT_EQ(toasts(), (Toasts{"Pasting 2/2"}));
  EXPECT_EQ(board.paste(), bytes_of(files[2]));
  EXPECT_EQ(log_count("out of the paste queue"), 1u);
}

TEST_F(PasteQueueTest, NothingReadableShowsPasteFailedAndKeepsTheRunningQueue) {
  const auto files = three();
  ASSERT_TRUE(paste_queue::copy({files[0], files[1]}));
  (void)toasts();
  const QMimeData* offered = board.item.get();
  for (const std::vector<fs::path>& list : {std::vector<fs::path>{home.path() / "none.png"}, std::vector<fs::path>{}}) {
    EXPECT_FALSE(paste_queue::copy(list));
    EXPECT_EQ(toasts(), (Toasts{"PasteFailed"}));
  }
  EXPECT_EQ(log_count("copying 0 captures to paste one after another"), 1u);
  EXPECT_EQ(board.puts, 1);
  EXPECT_EQ(board.item.get(), offered);
  EXPECT_EQ(board.paste(), bytes_of(files[0]));
  board.advance(imp::PACING);
  EXPECT_EQ(toasts(), (Toasts{"Pasting 2/2"}));
}

TEST_F(PasteQueueTest, ANewCopyReplacesTheQueueWithoutAWithdraw) {
  const auto files = three();
  ASSERT_TRUE(paste_queue::copy({files[0], files[1]}));
  EXPECT_EQ(board.paste(), bytes_of(files[0]));
  ASSERT_TRUE(paste_queue::copy({files[2]}));
  EXPECT_EQ(toasts(), (Toasts{"Pasting 1/2", "Pasting 1/1"}));
  board.advance(imp::PACING);  // the old queue's pending move finds nothing to do
  EXPECT_TRUE(imp::queue());
  EXPECT_EQ(board.paste(), bytes_of(files[2]));
  board.advance(imp::PACING);
  EXPECT_EQ(toasts(), (Toasts{"AllPasted 1"}));
  EXPECT_EQ(log_count("something else was copied"), 0u);
}

// Another client taking the clipboard, or another item of our own put there.
TEST_F(PasteQueueTest, TheWatchEndsTheQueueWithinHalfASecondOfAnotherCopy) {
  for (bool other_client : {true, false}) {
    const auto files = three();
    ASSERT_TRUE(paste_queue::copy(files));
    board.advance(10ms);
    if (other_client) board.ours = false;
    else board.item = std::make_unique<QMimeData>();
    board.advance(489ms);
    EXPECT_TRUE(imp::queue());
    board.advance(1ms);
    EXPECT_FALSE(imp::queue());
    EXPECT_FALSE(board.listening);
    EXPECT_EQ(toasts(), (Toasts{"Pasting 1/3", "Withdraw"}));
    EXPECT_FALSE(imp::watching());
    EXPECT_TRUE(board.due.empty());  // not scheduled again
    board.ours = true;
  }
  EXPECT_EQ(log_count("something else was copied, which ended the paste queue"), 2u);
}

TEST_F(PasteQueueTest, LosingTheClipboardEndsTheQueueAtOnceButOwnWritesDoNot) {
  ASSERT_TRUE(paste_queue::copy(three()));
  imp::clipboard_changed();  // still ours, our item
  board.ours = false;
  imp::replacing() = true;
  imp::clipboard_changed();  // the queue's own write
  imp::replacing() = false;
  EXPECT_TRUE(imp::queue());
  imp::clipboard_changed();
  EXPECT_FALSE(imp::queue());
  EXPECT_EQ(toasts(), (Toasts{"Pasting 1/3", "Withdraw"}));
  EXPECT_EQ(log_count("something else was copied, which ended the paste queue"), 1u);
  board.advance(500ms);  // the watch finds no queue and stops
  EXPECT_FALSE(imp::watching());
  EXPECT_TRUE(board.due.empty());
}

TEST_F(PasteQueueTest, StopHandsTheCurrentPictureOverSilently) {
  const auto files = three();
  paste_queue::stop();  // no queue: nothing happens
  EXPECT_EQ(board.puts, 0);
  ASSERT_TRUE(paste_queue::copy(files));
  (void)board.paste();
  board.advance(imp::PACING);
  (void)toasts();
  const std::string before = log();
  paste_queue::stop();
  EXPECT_FALSE(imp::queue());
  EXPECT_FALSE(board.listening);
  EXPECT_FALSE(lazy_item());
  EXPECT_EQ(board.keeps, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(board.paste(), bytes_of(files[1]));
    board.advance(300ms);
  }
  EXPECT_EQ(log(), before);
  EXPECT_EQ(toasts(), Toasts{});
}

TEST_F(PasteQueueTest, CopyOffTheUiThreadOnlyLogs) {
  const auto files = three();
  bool copied = true;
  std::thread([&] { copied = paste_queue::copy(files); }).join();
  EXPECT_FALSE(copied);
  EXPECT_EQ(log_count("copying 3 captures to paste one after another"), 1u);
  EXPECT_EQ(board.puts, 0);
  EXPECT_FALSE(imp::queue());
  EXPECT_EQ(toasts(), Toasts{});
}

TEST_F(PasteQueueTest, TheEventTaskHandsToastsToTheCardInOrder) {
  std::vector<std::string> seen;
  const base::Subscription seeing = paste_queue::global().watch([&](const Event& e) {
    if (e.kind == Event::Kind::Show)
      seen.push_back(fmt::format("show {} {}/{}", toast_kind::kind_name(e.toast.kind), e.toast.count, e.toast.total));
    else seen.push_back("withdraw");
  });
  paste_queue::start();
  ASSERT_TRUE(paste_queue::copy(three()));
  board.ours = false;
  imp::clipboard_changed();
  testing_support::pump_until([&] { return seen.size() >= 2; });
  EXPECT_EQ(seen, (std::vector<std::string>{"show Pasting 1/3", "withdraw"}));
}

}  // namespace
