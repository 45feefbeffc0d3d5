// Loading history.jsonl, the first-start folder scan, missing thumbnails and
// recording a capture into the running store.
#include <QImageReader>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "base/fs.h"
#include "history_support.h"
#include "library/history.h"
#include "library/history_note.h"
#include "support/temp_home.h"

using history::Entry;
using history_support::log_messages;
using history_support::solid;
using testing_support::TempHome;
namespace fs = std::filesystem;

namespace {

// Each test works in a home directory of its own, but the library keeps state for the whole
// process. The remembered thumbnail directory and the list of recorded files are therefore reset,
// while LAST_ID is not, so tests must allow for a counter that earlier ones have raised.
class Loading : public ::testing::Test {
 protected:
  void SetUp() override {
    history::testing::forget_thumbnails_dir();
    history::testing::forget_recorded_files();
  }
  // This runs before `home` is destroyed, so the remembered directory does not outlive the home it
  // lies in.
  void TearDown() override { history::testing::forget_thumbnails_dir(); }

  fs::path shots() const { return home.path() / "Screenshots"; }

  // A PNG of the given size with its modified time set (of the link itself for a link).
  void png(const fs::path& path, int w, int h, uint64_t mtime_ms) const {
    fs::create_directories(path.parent_path());
    // A failed ASSERT leaves only this helper and not the calling test, which goes on with the
    // failure recorded. The same holds for set_time.
    ASSERT_TRUE(solid(w, h, QColor(10, 200, 30)).save(QString::fromStdString(path.string()), "png"));
    set_time(path, mtime_ms);
  }
  static void set_time(const fs::path& path, uint64_t ms) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
    // The extra 123 ns lie below a millisecond and must not disturb ids made from file times:
    // 1'700'000'000'005 ms is stored as 1'700'000'000 s and 5'000'123 ns, and still has to give
    // the id 1'700'000'000'005.
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ms % 1000) * 1'000'000 + 123;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  // Splits the history file at its line feeds. A last line without one still counts, and a line
  // feed at the very end adds no empty line.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = home.read("history.jsonl");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }

  // Gives the thumbnail's size as stored in the image file. A missing or unreadable one gives an
  // invalid size, which equals none of the expected sizes.
  static QSize thumbnail_of(uint64_t id) {
    return QImageReader(QString::fromStdString(history::thumbnail_path(id).string())).size();
  }

  TempHome home;
};

std::vector<uint64_t> ids_of(const std::vector<Entry>& entries) {
  std::vector<uint64_t> out;
  for (const Entry& e : entries) out.push_back(e.id);
  return out;
}

}  // namespace

TEST_F(Loading, MergesLinesAndRepairsATornEnd) {
  // Lines apply in file order, each later one changing what the earlier ones built. Capture 100
  // gets link one, then link two, and after its gone line link three; it stays an entry
  // throughout, so "gone" does not remove the capture.
  const std::string text =
      "{\"id\":100,\"path\":\"/s/a.png\",\"app\":\"A\",\"title\":\"\",\"width\":1,\"height\":1}\n"
      "{\"id\":50,\"url\":\"https://early\"}\n"  // before its capture: ignored
      "{\"id\":50,\"path\":\"/s/b.png\",\"width\":2,\"height\":2,\"app\":\"B\"}\r\n"
      "{\"id\":100,\"url\":\"https://one\",\"delete\":\"d1\"}\n"
      "{\"id\":100,\"url\":\"https://two\"}\n"  // no delete code: the old one goes
      "{\"id\":200,\"path\":\"/s/c.png\",\"width\":3,\"height\":3,\"url\":null,\"delete\":null}\r\n"
      "{\"id\":200,\"url\":\"https://c\",\"delete\":\"dc\"}\n"
      "{\"id\":200,\"gone\":false}\n"  // changes nothing
      "{\"id\":300,\"path\":\"/s/d.png\",\"width\":4,\"height\":4}\n"
      "{\"id\":300,\"url\":\"https://d\"}\n"
      "{\"id\":300,\"path\":\"/s/d2.png\",\"width\":5,\"height\":5}\n"  // replaces 300, link and all
      "   \n"
      "\xE3\x80\x80\r\n"
      "garbage\n"
      "{\"id\":400,\"gone\":true}\n"
      "{\"id\":500,\"path\":\"/s/\xff.png\",\"width\":1,\"height\":1}\n"  // not UTF-8: one bad line
      "{\"id\":600,\"path\":\"/s/e.png\",\"app\":null,\"width\":1,\"height\":1}\n"
      "{\"id\":100,\"gone\":true}\n"
      "{\"id\":100,\"url\":\"https://three\"}\n"
      "{\"id\":700,\"path\":\"/s/torn.png\",\"wid";
  home.write("history.jsonl", text);

  history::Loading got = history::read_history(shots());
  // The entries come back by ascending id, although the file names 100 before 50. The missing
  // thumbnails are listed the other way round, newest first.
  EXPECT_EQ(ids_of(got.entries), (std::vector<uint64_t>{50, 100, 200, 300}));
  EXPECT_EQ(got.entries[0].app, "B");
  EXPECT_FALSE(got.entries[0].url);
  EXPECT_EQ(got.entries[1].url, "https://three");
  EXPECT_FALSE(got.entries[1].delete_);
  EXPECT_EQ(got.entries[2].url, "https://c");  // "gone":false changed nothing
  EXPECT_EQ(got.entries[2].width, 3u);
  EXPECT_EQ(got.entries[2].delete_, "dc");
  EXPECT_EQ(got.entries[3].path, "/s/d2.png");
  EXPECT_FALSE(got.entries[3].url);
  EXPECT_EQ(got.entries[1].lookup, "a\n\na.png\nhttps://three");
  EXPECT_EQ(ids_of(got.missing), (std::vector<uint64_t>{300, 200, 100, 50}));
  // The repair only adds the line feed that the torn line lacks; the unreadable lines stay in the
  // file as they were.
  EXPECT_EQ(home.read("history.jsonl"), text + "\n");
  // The four are "garbage", the path of 500 that is not UTF-8, 600 with its null app, and the torn
  // 700. Blank lines do not count, not even one holding an ideographic space, and neither do link
  // or gone lines for an id that has no capture.
  EXPECT_EQ(log_messages(home), (std::vector<std::string>{"skipped 4 unreadable history lines",
                                                          "history has 4 captures, 4 need thumbnails"}));

  // The next line starts on a line of its own; the repaired end is not repaired twice.
  history::append(got.entries[0]);
  got = history::read_history(shots());
  // The appended line repeats id 50, so it replaces that entry and the number of entries stays at
  // four.
  EXPECT_EQ(got.entries.size(), 4u);
  // The first read logged messages 0 and 1, so message 2 is the first one of the second read.
  EXPECT_EQ(log_messages(home).at(2), "skipped 4 unreadable history lines");
  const std::string after = home.read("history.jsonl");
  // One of the two extra line feeds comes from the repair and the other ends the appended line. A
  // second repair would make it three.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 2, std::count(after.begin(), after.end(), '\n'));
}

TEST_F(Loading, EmptyOrUnreadableFileMeansNoScan) {
  // This picture would turn up as an entry if the folder were scanned. A history file that exists
  // rules the scan out, even at zero bytes or when it cannot be read.
  png(shots() / "a.png", 4, 4, 1'700'000'000'000);
  home.write("history.jsonl", "");
  EXPECT_TRUE(history::read_history(shots()).entries.empty());
  EXPECT_EQ(log_messages(home), (std::vector<std::string>{"history has 0 captures, 0 need thumbnails"}));
  EXPECT_EQ(home.read("history.jsonl"), "");

  fs::remove(home.path() / "history.jsonl");
  fs::create_directories(home.path() / "history.jsonl");
  EXPECT_TRUE(history::read_history(shots()).entries.empty());
  EXPECT_EQ(log_messages(home).at(1), "could not read the history: it is not a regular file");
  // One message from the first read and two from the second, which logs its count after the
  // failure too.
  EXPECT_EQ(log_messages(home).size(), 3u);
  EXPECT_TRUE(fs::is_directory(home.path() / "history.jsonl"));
}

TEST_F(Loading, FutureIdsRaiseTheLastId) {
  const uint64_t future = 4'000'000'000'000;  // the year 2096
  home.write("history.jsonl", fmt::format("{{\"id\":{},\"path\":\"/s/x.png\",\"width\":1,\"height\":1}}\n", future));
  history::read_history(shots());
  const uint64_t last = history::LAST_ID.load();
  // The counter belongs to the process and may already be higher from an earlier test, so only a
  // lower bound can be checked here.
  EXPECT_GE(last, future);
  // With the last id ahead of the clock, the next one cannot be the current time and goes on from
  // the last by one.
  EXPECT_EQ(history::next_id(), last + 1);
}

TEST_F(Loading, FolderScanAtFirstStart) {
  const uint64_t t = 1'700'000'000'000;
  // The scan should take PNG files in any case of the extension, from the folder itself and one
  // level of subfolders, plus a link to a picture. It should leave out the deeper folder, links to
  // folders even when named like a picture, other extensions, and a file that only claims to be a
  // PNG.
  png(shots() / "x1.png", 64, 40, t);
  png(shots() / "x2.png", 30, 20, t - 5);
  png(shots() / "x3.png", 1000, 500, t);
  png(shots() / "A.PNG", 8, 8, t + 1);
  png(shots() / "2024-06" / "b.Png", 600, 1200, t + 10);
  png(shots() / "2024-06" / "old" / "deep.png", 8, 8, t + 11);
  png(shots() / "c.png.bak", 8, 8, t + 12);
  ASSERT_TRUE(solid(8, 8, Qt::red).save(QString::fromStdString((shots() / "d.jpeg").string()), "jpeg"));
  home.write("Screenshots/fake.png", "not a picture at all");
  fs::create_directory_symlink(shots() / "2024-06" / "old", shots() / "linked");
  fs::create_directory_symlink(shots() / "2024-06" / "old", shots() / "linked.png");
  fs::create_symlink(shots() / "x1.png", shots() / "link.png");
  set_time(shots() / "link.png", t + 30);

  // Of the two files of time t, the one listed first gets t.
  std::vector<std::string> listing;
  DIR* d = opendir(shots().c_str());
  while (dirent* e = readdir(d)) listing.emplace_back(e->d_name);
  closedir(d);
  const bool x1_first =
      std::find(listing.begin(), listing.end(), "x1.png") < std::find(listing.begin(), listing.end(), "x3.png");

  auto line = [&](uint64_t id, const fs::path& p, int w, int h) {
    return fmt::format(R"({{"id":{},"path":"{}","app":"","title":"","width":{},"height":{}}})", id, p.string(), w, h);
  };
  // An id is the file's time in milliseconds, raised by one past an id already taken. The two
  // files of time t get t and t + 1, which pushes A.PNG from its own t + 1 to t + 2. The link
  // counts with its own time, t + 30, but with the size of the picture it points to.
  const std::vector<std::string> expected = {
      line(t - 5, shots() / "x2.png", 30, 20),
      x1_first ? line(t, shots() / "x1.png", 64, 40) : line(t, shots() / "x3.png", 1000, 500),
      x1_first ? line(t + 1, shots() / "x3.png", 1000, 500) : line(t + 1, shots() / "x1.png", 64, 40),
      line(t + 2, shots() / "A.PNG", 8, 8),
      line(t + 10, shots() / "2024-06" / "b.Png", 600, 1200),
      line(t + 30, shots() / "link.png", 64, 40),
  };

  history::load(shots());
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(log_messages(home), (std::vector<std::string>{"history has 6 captures, 6 need thumbnails"}));
  // Thumbnails shrink to fit and are never enlarged, so 30x20 stays as it is. 1000x500 is limited
  // by its width and becomes 480x240, while 600x1200 is limited by its height and becomes 150x300.
  EXPECT_EQ(thumbnail_of(t - 5), QSize(30, 20));
  EXPECT_EQ(thumbnail_of(x1_first ? t + 1 : t), QSize(480, 240));
  EXPECT_EQ(thumbnail_of(t + 10), QSize(150, 300));
  EXPECT_EQ(history::existing_thumbnails().size(), 6u);
  EXPECT_GE(history::LAST_ID.load(), t + 30);

  // A restart adds nothing; a deleted thumbnail is made again.
  const std::string before = home.read("history.jsonl");
  // The id t + 2 belongs to A.PNG, so only that one thumbnail has to be made again.
  fs::remove(history::thumbnail_path(t + 2));
  history::load(shots());
  EXPECT_EQ(home.read("history.jsonl"), before);
  EXPECT_EQ(log_messages(home).back(), "history has 6 captures, 1 need thumbnails");
  EXPECT_EQ(thumbnail_of(t + 2), QSize(8, 8));
}

TEST_F(Loading, FolderScanLeavesOutANameThatIsNotUtf8) {
  png(shots() / "good.png", 4, 4, 1'700'000'000'000);
  // The copy holds the same picture as the original, so its name is the only ground for leaving it
  // out. A line with that path could not be written, as line_text refuses text that is not UTF-8.
  fs::copy_file(shots() / "good.png", shots() / "bad\xff.png");
  history::load(shots());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("good.png"), std::string::npos);
  EXPECT_EQ(log_messages(home),
            (std::vector<std::string>{
                fmt::format("left {}/bad\uFFFD.png out of the history: its name is not UTF-8 text", shots().string()),
                "history has 1 captures, 1 need thumbnails"}));
  // What was listed is what comes back.
  EXPECT_EQ(history::read_history(shots()).entries.size(), 1u);
}

TEST_F(Loading, NothingToScanWritesNothing) {
  history::load(shots());  // no folder at all
  fs::create_directories(shots());
  home.write("Screenshots/notes.txt", "x");
  history::load(shots());
  // An empty history file would count as a history and keep later starts from scanning the folder,
  // so none may be created while there is nothing to list.
  EXPECT_FALSE(fs::exists(history::history_path()));
  EXPECT_EQ(log_messages(home), (std::vector<std::string>{"history has 0 captures, 0 need thumbnails",
                                                          "history has 0 captures, 0 need thumbnails"}));
}

TEST_F(Loading, CapturesWhosePictureIsGoneAreCounted) {
  png(shots() / "here.png", 20, 10, 1'700'000'000'000);
  // Both lines lack a thumbnail when the history is read, but only one picture exists to make it
  // from. The second message can therefore come only after the thumbnails have been tried.
  home.write("history.jsonl", fmt::format("{{\"id\":5,\"path\":\"{}\",\"width\":20,\"height\":10}}\n"
                                          "{{\"id\":6,\"path\":\"/nowhere/gone.png\",\"width\":20,\"height\":10}}\n",
                                          (shots() / "here.png").string()));
  history::load(shots());
  EXPECT_EQ(log_messages(home),
            (std::vector<std::string>{"history has 2 captures, 2 need thumbnails",
                                      "1 captures have no thumbnail, their files could not be read"}));
  EXPECT_EQ(thumbnail_of(5), QSize(20, 10));
}

TEST_F(Loading, CaptureRecordedDuringTheScanIsNotListedTwice) {
  png(shots() / "old.png", 8, 8, 1'700'000'000'000);
  png(shots() / "new.png", 16, 16, 1'700'000'100'000);
  // The loader found no history file; then a capture is delivered and recorded.
  const uint64_t id = history::record(shots() / "new.png", solid(16, 16, Qt::red), "App", "", false, false).id;
  const std::string recorded_line = home.read("history.jsonl");
  // Removing the file puts the loader back at a first start, while the process still remembers
  // that it recorded new.png. That memory is what keeps the scan from listing the picture under a
  // second id.
  fs::remove(history::history_path());
  history::Loading got = history::read_history(shots());
  ASSERT_EQ(got.entries.size(), 1u);
  EXPECT_EQ(got.entries[0].path, shots() / "old.png");
  EXPECT_NE(got.entries[0].id, id);
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(recorded_line.find("new.png") != std::string::npos, true);
}

TEST_F(Loading, RecordReachesTheRunningStore) {
  fs::create_directories(shots());
  history::start(shots());
  // Generation 1 shows that the first load has reached the store. Waiting for it keeps that load
  // apart from the captures recorded below.
  ASSERT_TRUE(testing_support::pump_until([] { return history::global()->generation >= 1; }));
  png(shots() / "shot.png", 8, 8, 1'700'000'000'000);
  struct Case {
    bool uploading, preview;
  };
  for (const Case c : {Case{false, true}, Case{true, true}}) {
    const std::string before = home.read("history.jsonl");
    uint64_t id = 0;
    // The capture is recorded on another thread, as a delivery would do it. The join makes `id`
    // readable here, and the store on this thread learns of the entry only once its events are
    // pumped.
    std::thread deliver([&] {
      id = history::record(shots() / "shot.png", solid(1920, 1080, Qt::blue), "Mail", "Inbox", c.uploading, c.preview)
               .id;
    });
    deliver.join();
    ASSERT_TRUE(testing_support::pump_until([&] { return history::global()->find(id) != nullptr; }));
    const history::History& h = history::global().get();
    EXPECT_TRUE(h.thumbs.contains(id));
    EXPECT_EQ(h.uploading.contains(id), c.uploading);
    EXPECT_EQ(h.find(id)->lookup, "mail\ninbox\nshot.png\n");
    EXPECT_EQ(home.read("history.jsonl"),
              before +
                  fmt::format(R"({{"id":{},"path":"{}","app":"Mail","title":"Inbox","width":1920,"height":1080}})", id,
                              (shots() / "shot.png").string()) +
                  "\n");
    // The size comes from the picture handed to record, 1920x1080 scaled by a quarter, and not
    // from the 8x8 file on disk.
    EXPECT_EQ(thumbnail_of(id), QSize(480, 270));
  }
}

namespace {

// Runs `work` on a thread of its own and waits up to ten seconds for it. A
// FIFO named in `fifos` is opened for writing afterwards, so that a reader
// blocked on it (the fault this guards against) can end.
bool finishes(const std::function<void()>& work, const std::vector<fs::path>& fifos) {
  // The flag is shared with the detached thread, which holds its own reference and can still set
  // it whatever this function does.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([work, done] {
    work();
    *done = true;
  }).detach();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!*done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The result is taken before the FIFOs are opened, since work that ends only with that help must
  // count as late. The loop further down then waits without limit, because the work may refer to
  // locals of the calling test.
  const bool in_time = *done;
  for (const fs::path& f : fifos) {
    // With O_NONBLOCK this open fails at once if nobody reads the FIFO, where it would otherwise
    // wait for a reader. If a reader is blocked, the open lets it go on and the close gives it the
    // end of the file.
    const int fd = open(f.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  while (!*done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return in_time;
}

}  // namespace

TEST_F(Loading, AppendEndsATornLineBeforeTheLoaderHasRun) {
  const std::string torn = "{\"id\":100,\"path\":\"/s/a.png\",\"width\":1,\"height\":1}\n{\"id\":101,\"pa";
  home.write("history.jsonl", torn);
  Entry e;
  e.id = 200;
  e.path = "/s/new.png";
  e.width = e.height = 2;
  history::append(e);
  EXPECT_EQ(home.read("history.jsonl"), torn + "\n" + *history::line_text(e) + "\n");
  // Only the torn record 101 is lost. Without the added line feed the new record would have joined
  // it, and both would be unreadable.
  EXPECT_EQ(ids_of(history::read_history(shots()).entries), (std::vector<uint64_t>{100, 200}));
  // A file that ends its last line gets nothing more.
  history::append_text("");
  EXPECT_EQ(home.read("history.jsonl"), torn + "\n" + *history::line_text(e) + "\n");
}

TEST_F(Loading, IdsThatLeaveNoRoomAboveThemAreSkippedAndLoggedOnce) {
  const uint64_t room = history::LOADED_ID_LIMIT;
  std::string text = "{\"id\":100,\"path\":\"/s/a.png\",\"width\":1,\"height\":1}\n";
  // The first four ids are above the loader's limit and the last is ten below it, so four lines
  // are skipped and one is kept beside 100.
  for (const uint64_t id : {room + 1, history::ID_LIMIT, history::ID_LIMIT + 1, UINT64_MAX, room - 10})
    text += fmt::format("{{\"id\":{},\"path\":\"/s/{}.png\",\"width\":1,\"height\":1}}\n", id, id);
  home.write("history.jsonl", text);
  const history::Loading got = history::read_history(shots());
  EXPECT_EQ(ids_of(got.entries), (std::vector<uint64_t>{100, room - 10}));
  const auto log = log_messages(home);
  EXPECT_EQ(std::count(log.begin(), log.end(), fmt::format("skipped 4 history lines whose id is above {}", room)), 1);
  // What is recorded after the largest loaded id comes back at the next load,
  // also when that id is at the loader's limit itself.
  home.write("history.jsonl",
             text + fmt::format("{{\"id\":{},\"path\":\"/s/top.png\",\"width\":1,\"height\":1}}\n", room));
  history::read_history(shots());
  std::vector<uint64_t> later;
  for (int i = 0; i < 3; ++i) {
    Entry next;
    next.id = history::next_id();
    next.path = fmt::format("/s/next{}.png", i);
    next.width = next.height = 1;
    history::append(next);
    later.push_back(next.id);
  }
  // The new ids lie above COUNTER_LIMIT but sort below room - 10, so they do not continue from the
  // largest loaded id. This keeps them within what the loader accepts.
  EXPECT_GT(later[0], history::COUNTER_LIMIT);
  EXPECT_EQ(ids_of(history::read_history(shots()).entries),
            (std::vector<uint64_t>{100, later[0], later[1], later[2], room - 10, room}));
}

// The note an earlier run left for a file it saved.
void left_note(const fs::path& file) {
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  fs::create_directories(history::notes_dir());
  // The note's name is made from the file's inode number and size, so the file must have its final
  // content before it is noted. The note itself is empty.
  const fs::path note = history::notes_dir() / history::note_name({uint64_t(st.st_ino), uint64_t(st.st_size)});
  const int fd = open(note.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
}

std::vector<std::string> notes_left() {
  std::vector<std::string> out;
  if (!fs::exists(history::notes_dir())) return out;
  for (const auto& n : fs::directory_iterator(history::notes_dir())) out.push_back(n.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted to be comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Loading, ACaptureSavedWithoutItsLineIsAddedAtTheNextLoad) {
  const uint64_t t = 1'700'000'000'000;
  png(shots() / "2023-11" / "recorded.png", 8, 8, t - 1);
  png(shots() / "2023-11" / "unrecorded.png", 16, 8, t + 5'000);
  png(shots() / "side by side.png", 4, 4, t - 20'000);     // saved beside a capture recorded after it
  png(shots() / "kept by the user.png", 4, 4, t + 1'000);  // put there by another program
  png(shots() / "2023-11" / "downloaded.png", 4, 4, t + 2'000);
  png(shots() / "this run.png", 4, 4, t + 3'000);  // still being delivered by this run
  // Only noted files may be added. The first has its line already and must not be added twice; the
  // two without a note stay out although they are readable pictures.
  for (const char* noted : {"2023-11/recorded.png", "2023-11/unrecorded.png", "side by side.png"})
    left_note(shots() / noted);
  const int fd = open((shots() / "this run.png").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto own = history::note_delivery(fd);
  close(fd);
  ASSERT_TRUE(own);
  // A note whose delivery ended before its file had a name.
  fs::create_directories(history::notes_dir());
  { std::ofstream(history::notes_dir() / history::note_name({1, 2})); }
  // The record's id is t while its file time is t - 1, so the id cannot be what ties the line to
  // the picture.
  home.write("history.jsonl", fmt::format("{{\"id\":{},\"path\":\"{}\",\"width\":8,\"height\":8}}\n", t,
                                          (shots() / "2023-11" / "recorded.png").string()));
  const std::vector<Entry> got = history::read_history(shots()).entries;
  ASSERT_EQ(got.size(), 3u);
  // The two added captures follow the order of their file times, t - 20'000 before t + 5'000. Both
  // get ids above t, so the older file time does not place the first one ahead of the existing
  // record.
  EXPECT_EQ(got[1].path, shots() / "side by side.png");
  EXPECT_EQ(got[2].path, shots() / "2023-11" / "unrecorded.png");
  EXPECT_GT(got[1].id, t);  // after the records there were
  EXPECT_EQ(got[2].width, 16u);
  EXPECT_EQ(log_messages(home).front(), "added 2 captures that were saved without their history line");
  EXPECT_EQ(lines().size(), 3u);
  // Only this run's own note is left.
  EXPECT_EQ(notes_left(), (std::vector<std::string>{own->filename().string()}));
  history::clear_note(*own);
  // Once added they are the history's like any other.
  EXPECT_EQ(ids_of(history::read_history(shots()).entries), ids_of(got));
  EXPECT_EQ(lines().size(), 3u);
}

TEST_F(Loading, ACaptureWhoseLineCannotBeWrittenIsToldAndKeepsItsNoteForTheNextLoad) {
  const fs::path shot = shots() / "shot.png";
  png(shot, 8, 8, 1'700'000'000'000);
  const int fd = open(shot.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto note = history::note_delivery(fd);
  close(fd);
  ASSERT_TRUE(note);
  // What stands where the history file should be takes no line.
  fs::create_directories(history::history_path());
  const history::Recording refused = history::record(shot, solid(8, 8, Qt::red), "App", "", false, false, *note);
  EXPECT_FALSE(refused.line);
  EXPECT_TRUE(fs::exists(*note));
  fs::remove(history::history_path());

  // The loader passes over notes made by its own process, as their captures may still be on the
  // way. Forgetting them makes this note look like one from an earlier run.
  history::testing::forget_own_notes();  // as the next run sees it
  // An existing empty history rules out the folder scan, so the capture can come back only through
  // its note.
  home.write("history.jsonl", "");
  const std::vector<Entry> got = history::read_history(shots()).entries;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, shot);
  EXPECT_FALSE(fs::exists(*note));

  // A line that is written clears its note.
  const int again = open(shot.c_str(), O_RDONLY);
  ASSERT_GE(again, 0);
  auto second = history::note_delivery(again);
  close(again);
  ASSERT_TRUE(second);
  EXPECT_TRUE(history::record(shot, solid(8, 8, Qt::red), "App", "", false, false, *second).line);
  EXPECT_FALSE(fs::exists(*second));
}

TEST_F(Loading, ANotedCaptureIsAddedWhateverTheHistoryHolds) {
  const uint64_t year_2100 = 4'102'444'800'000;
  struct Case {
    const char* what;
    std::string text;
    std::vector<uint64_t> ids_before;  // of the lines the file holds
  };
  const std::string future =
      fmt::format("{{\"id\":{},\"path\":\"/s/2100.png\",\"width\":1,\"height\":1}}\n", year_2100);
  for (const Case& c : {Case{"empty", "", {}}, Case{"only unreadable lines", "{\"id\":\n\u00ff\nnot json\n", {}},
                        Case{"its newest id in the year 2100", future, {year_2100}}}) {
    SCOPED_TRACE(c.what);
    // Each case has its own home inside the fixture's, so the remembered thumbnail directory has
    // to be forgotten again for the new one.
    TempHome case_home;
    history::testing::forget_thumbnails_dir();
    const fs::path shot = case_home.path() / "Screenshots" / "saved.png";
    png(shot, 6, 4, 1'700'000'000'000);
    left_note(shot);
    case_home.write("history.jsonl", c.text);
    const std::vector<Entry> got = history::read_history(shot.parent_path()).entries;
    ASSERT_EQ(got.size(), c.ids_before.size() + 1);
    EXPECT_EQ(got.back().path, shot);
    // The width is read from the picture, since the note carries no dimensions.
    EXPECT_EQ(got.back().width, 6u);
    // back() needs a vector that is not empty. Where there are earlier ids the added capture must
    // exceed them, so in the last case its id passes the year 2100 although the file dates from
    // 2023.
    if (!c.ids_before.empty()) {
      EXPECT_GT(got.back().id, c.ids_before.back());
    }
    EXPECT_EQ(notes_left(), std::vector<std::string>{});
    // The added line is now in the file and the note is gone, so a second read adds nothing.
    EXPECT_EQ(history::read_history(shot.parent_path()).entries.size(), got.size());
  }
}

TEST_F(Loading, AFarFutureFileTimeAtTheScanLeavesRoomForLaterCaptures) {
  const uint64_t far_ms = 9'223'372'032'559'809'000ull;  // beyond the loader's limit
  // tmpfs keeps such times where the test's own folder may not.
  std::string templ = fs::exists("/dev/shm") ? "/dev/shm/quarlox-far-XXXXXX" : (home.path() / "far-XXXXXX").string();
  // mkdtemp writes the final name into `templ` itself, so the folder's path may be taken from it
  // only afterwards.
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  const fs::path folder = templ;
  // Removes the folder however the test ends, also on a failed ASSERT or the skip below. It may
  // lie in /dev/shm, outside the temporary home.
  struct Gone {
    fs::path p;
    ~Gone() { fs::remove_all(p); }
  } gone{folder};
  png(folder / "far.png", 4, 4, 1'700'000'000'000);
  set_time(folder / "far.png", far_ms);
  struct stat st;
  ASSERT_EQ(stat((folder / "far.png").c_str(), &st), 0);
  // The time is read back because a file system may store a different one, and then the case under
  // test does not arise.
  if (static_cast<uint64_t>(st.st_mtim.tv_sec) != far_ms / 1000) GTEST_SKIP() << "this file system keeps no such time";
  png(folder / "old.png", 4, 4, 1'700'000'000'000);
  const std::vector<Entry> scanned = history::read_history(folder).entries;
  ASSERT_EQ(scanned.size(), 2u);
  EXPECT_EQ(scanned[1].id, 1'700'000'000'000u);  // the dated file comes after the undated one
  Entry next;
  next.id = history::next_id();
  next.path = "/s/next.png";
  next.width = next.height = 1;
  history::append(next);
  // Had the far time become an id, the counter would have followed it past the limit and the next
  // load would skip the new capture. The reread below shows that all three come back.
  EXPECT_LE(next.id, history::LOADED_ID_LIMIT);
  const std::vector<Entry> again = history::read_history(folder).entries;
  EXPECT_EQ(again.size(), 3u);
  EXPECT_EQ(again.back().id, next.id);
}

TEST_F(Loading, AHistoryThatIsNotARegularFileIsNeitherReadNorWrittenTo) {
  const fs::path file = home.path() / "history.jsonl";
  struct Case {
    const char* what;
    std::function<void()> put;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
  };
  for (const Case& c : cases) {
    // Removing the link takes away the link itself and not its target. The log goes too, so the
    // messages checked below belong to this case alone.
    fs::remove(file);
    fs::remove(home.path() / "quarlox.log");
    c.put();
    // Opening a FIFO can block until its other end is opened, and reading /dev/zero never reaches
    // an end, so both need the time limit.
    ASSERT_TRUE(finishes(
        [&] {
          EXPECT_TRUE(history::read_history(shots()).entries.empty()) << c.what;
          Entry e;
          e.id = 7;
          e.path = "/s/a.png";
          // More than a FIFO holds before its writer waits.
          e.title = std::string(1 << 17, 't');
          history::append(e);
        },
        {file}))
        << c.what;
    EXPECT_EQ(log_messages(home), (std::vector<std::string>{"could not read the history: it is not a regular file",
                                                            "history has 0 captures, 0 need thumbnails",
                                                            "could not update the history: it is not a regular file"}))
        << c.what;
    EXPECT_TRUE(base::exists_entry(file)) << c.what;
    // symlink_status does not follow the link, so this shows that neither the FIFO nor the link
    // was replaced by a regular file.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file))) << c.what;
  }
}

TEST_F(Loading, PicturesThatAreNotRegularFilesNeverHoldTheLoaderUp) {
  png(shots() / "a.png", 4, 4, 1'700'000'000'000);
  const fs::path fifo = shots() / "pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(finishes([&] { history::load(shots()); }, {fifo}));
  // The FIFO has the name of a picture but is left out of the scan, so a.png alone is listed.
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(log_messages(home).at(0), "history has 1 captures, 1 need thumbnails");
  // A capture whose file became a FIFO gets no thumbnail, and no one waits for it.
  fs::remove(shots() / "a.png");
  ASSERT_EQ(mkfifo((shots() / "a.png").c_str(), 0600), 0);
  // Without its thumbnail the capture has to be read again, which leads the loader to the FIFO now
  // standing at its path.
  fs::remove_all(home.path() / "thumbnails");
  ASSERT_TRUE(finishes([&] { history::load(shots()); }, {fifo, shots() / "a.png"}));
  EXPECT_EQ(log_messages(home).back(), "1 captures have no thumbnail, their files could not be read");
}
