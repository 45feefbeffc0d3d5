/*
 * Sends uploads and take-downs of saved captures through the running store and queue, and checks
 * what becomes of them. A request marks its capture as uploading or deleting in the global store
 * at once. Files are read and sent on worker threads, and the outcome reaches the store later, so
 * a test makes its requests, pumps until the marks are gone and then reads the log. Log lines
 * stand in for what the user would see, toasts included. Where timing or a real answer matters, a
 * fake host holds the first upload for a while.
 */
#include "library/history_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "library/fake_host.h"

#include "library/history_support.h"
#include "library/upload.h"
#include "support/temp_home.h"
#include "support/threads.h"

using settings::HostKind;
using settings::Settings;

using history_support::log_messages;
using testing_support::pump_until;
using testing_support::TempHome;
namespace fs = std::filesystem;

using testing_support::threads_named;

namespace {

// The store and the upload queue running on a fresh data folder. With the
// default settings (Imgur, no client ID) every upload ends before sending.
// The store and the queue start once per process (the first time on a data
// folder of the suite's own): each test empties the store and loads it from
// its own folder, and leaves no upload running and the reader as it was.
class Saved : public ::testing::Test {
 protected:
  // Runs for Saved and again for Linked, which inherits it, so both start calls have to bear being
  // repeated in one process.
  static void SetUpTestSuite() {
    first_home = new TempHome();
    history::start(first_home->path() / "Screenshots");
    upload::start();
    // The first load has to arrive before a test empties the store, or its late event would be
    // taken for the test's own load.
    pump_until([] { return history::global()->generation >= 1; });
  }
  static void TearDownTestSuite() {
    delete first_home;
    first_home = nullptr;
  }
  // The order matters: the file is written before the load reads it, and the store is emptied
  // first so that its generation is 0 again. Only then does a generation of 1 or more mean that
  // this load has arrived. An empty history file counts as a load too.
  void SetUp() override {
    home.write("history.jsonl", lines);
    history::testing::forget_thumbnails_dir();
    history::global().set(history::History{});
    history::load(home.path() / "Screenshots");
    ASSERT_TRUE(pump_until([] { return history::global()->generation >= 1; }));
  }
  void TearDown() override {
    // A job still in the queue would otherwise run on into the next test, after this one's folder
    // is gone.
    EXPECT_TRUE(pump_until([] { return upload::WAITING.load() == 0; }, std::chrono::seconds(30)));
    // Puts the reader back even when a failed ASSERT left the test before its own restoring line.
    history::imp::saved_reader() = reader;
    history::testing::forget_thumbnails_dir();
  }

  // The content only starts like a PNG, which is enough as no test here decodes it.
  fs::path file(const std::string& name) {
    const fs::path p = home.path() / "shots" / name;
    home.write("shots/" + name, "\x89PNG fake bytes of " + name);
    return p;
  }
  // Every entry has a link already, so an upload of it is a repeated one. A take-down also needs
  // the code, which is left out by default.
  static history::Entry entry(uint64_t id, fs::path path, std::optional<std::string> code = std::nullopt) {
    history::Entry e;
    e.id = id;
    e.path = std::move(path);
    e.url = "https://i.example/old";
    e.delete_ = std::move(code);
    return e;
  }
  // Reads the log anew on each call, so it can serve as a condition to pump on. The length of the
  // prefix sets the scope: "queued upload" counts all files, "queued upload 14.png" just one.
  size_t count(const std::string& prefix) {
    auto m = log_messages(home);
    return static_cast<size_t>(
        std::count_if(m.begin(), m.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  static const history::IdSet& uploading() { return history::global()->uploading; }
  static const history::IdSet& deleting() { return history::global()->deleting; }

  static inline TempHome* first_home = nullptr;
  TempHome home;
  std::string lines;
  // Copied while the fixture is built, before a test body can put its own reader in place.
  const std::function<base::Result<std::string>(const fs::path&)> reader = history::imp::saved_reader();
};

TEST_F(Saved, StartingTheQueueAgainStartsNoSecondWorker) {
  upload::start();
  upload::start();
  // The one thread is the worker begun in the suite's set-up.
  EXPECT_EQ(threads_named("upload"), 1);
}

TEST_F(Saved, SecondRequestWhileOneRunsIsRefusedAndTheEndClearsTheMark) {
  const history::Entry e = entry(42, file("shot.png"));
  history::upload_saved(e, Settings{});
  // Nothing is pumped between the two calls, so the first one's mark still stands and the second
  // is refused.
  history::upload_saved(e, Settings{});
  EXPECT_TRUE(uploading().contains(42));
  // Waits for the toast and the mark together, so the test does not depend on which comes first.
  ASSERT_TRUE(pump_until([&] { return count("toast UploadNotSetUp") == 1 && !uploading().contains(42); }));
  EXPECT_EQ(count("queued upload shot.png (1 in the queue)"), 1u);
  EXPECT_EQ(count("upload needs setup: Add your Imgur client ID. The screenshot was saved."), 1u);
  // The shorter prefix would also match a line for the second request, so a count of 1 proves
  // there was none.
  EXPECT_EQ(count("queued upload"), 1u);
}

TEST_F(Saved, MissingFileIsLoggedAndQueuesNothing) {
  const fs::path gone = home.path() / "shots" / "gone.png";
  history::upload_saved(entry(7, gone), Settings{});
  ASSERT_TRUE(pump_until([&] { return !uploading().contains(7); }));
  EXPECT_EQ(count(fmt::format("could not read {} to upload it: No such file or directory (os error 2)", gone.string())),
            1u);
  // A missing file is noticed before the request is counted, so it leaves no queue line. A read
  // that fails later has already left one.
  EXPECT_EQ(count("queued upload"), 0u);
  EXPECT_EQ(count("toast"), 0u);
}

TEST_F(Saved, HundredsAtOnceKeepTheirOrderOnOneThread) {
  constexpr int N = 300;
  for (int i = 0; i < N; ++i) history::upload_saved(entry(1000 + i, file(fmt::format("f{}.png", i))), Settings{});
  // Nothing has been pumped yet, so no finished upload has been able to clear its mark.
  EXPECT_EQ(uploading().size(), static_cast<size_t>(N));
  int most = 0;
  ASSERT_TRUE(pump_until(
      [&] {
        most = std::max(most, threads_named("history-upload"));
        return uploading().empty();
      },
      std::chrono::seconds(30)));
  // The thread count is sampled once per turn of the pump. It may be 0 if the thread was gone by
  // the first look, so only the upper bound is checked.
  EXPECT_LE(most, 1);
  std::vector<std::string> queued;
  // The prefix is 14 bytes long and the name runs to the next space: "queued upload f7.png (8 in
  // the queue)" gives "f7.png".
  for (const std::string& m : log_messages(home))
    if (m.starts_with("queued upload ")) queued.push_back(m.substr(14, m.find(' ', 14) - 14));
  ASSERT_EQ(queued.size(), static_cast<size_t>(N));
  for (int i = 0; i < N; ++i) EXPECT_EQ(queued[i], fmt::format("f{}.png", i));
}

TEST_F(Saved, TakeDownNeedsACodeAndRunsOnceAtATime) {
  // Without a code there is nothing to send to the host, so the call returns false and leaves no
  // mark.
  EXPECT_FALSE(history::delete_upload(entry(5, file("a.png")), Settings{}));
  EXPECT_TRUE(deleting().empty());
  const history::Entry e = entry(5, file("a.png"), "code5");
  EXPECT_TRUE(history::delete_upload(e, Settings{}));
  EXPECT_TRUE(deleting().contains(5));
  // Refused because the mark of the first take-down still stands.
  EXPECT_FALSE(history::delete_upload(e, Settings{}));
  ASSERT_TRUE(pump_until([&] { return !deleting().contains(5) && count("toast UploadNotSetUp") == 1; }));
  EXPECT_EQ(count("cannot take an upload down: Add your Imgur client ID in Settings, under the Imgur host, to delete "
                  "an upload."),
            1u);
  // Whoever holds the code can delete the upload, so it must appear in no log line, not even in a
  // failure.
  for (const std::string& m : log_messages(home)) EXPECT_EQ(m.find("code5"), std::string::npos) << m;
}

// The marks are set by hand, so the test need not catch a real upload or take-down while it runs.
TEST_F(Saved, UploadAndTakeDownOfOneCaptureNeverRunTogether) {
  // A take-down of capture 5 runs: no re-upload of it starts.
  history::global().update([](history::History& h) { h.deleting.insert(5); });
  history::upload_saved(entry(5, file("five.png")), Settings{});
  EXPECT_FALSE(uploading().contains(5));
  // An upload of capture 6 runs: no take-down of it starts.
  history::global().update([](history::History& h) { h.uploading.insert(6); });
  EXPECT_FALSE(history::delete_upload(entry(6, file("six.png"), "code6"), Settings{}));
  EXPECT_FALSE(deleting().contains(6));
  // The condition is never true, so this pumps for the full 100 ms and gives a wrongly started
  // upload time to reach the log.
  testing_support::pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(count("queued upload"), 0u);
}

TEST_F(Saved, FilesThatAreNotRegularOrTooLargeEndTheirMarkAtOnce) {
  const fs::path fifo = home.path() / "shots" / "pipe.png";
  fs::create_directories(fifo.parent_path());
  // Opening a pipe for reading blocks until someone writes to it, so a reader that did not check
  // the file type would hang here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = home.path() / "shots" / "huge.png";
  home.write("shots/huge.png", "");
  // One byte over the limit is the smallest size that must be refused. The file takes up no real
  // space on disk.
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(upload::FILE_LIMIT) + 1), 0);  // sparse
  // A path with a NUL names no file, whatever the part before the NUL names.
  home.write("shots/secret.txt", "secret");
  // The NUL is added as a string of length 1, because a literal holding it would end there.
  const fs::path secret = (home.path() / "shots" / "secret.txt").native() + std::string(1, '\0') + ".png";
  history::upload_saved(entry(1, fifo), Settings{});
  history::upload_saved(entry(2, huge), Settings{});
  history::upload_saved(entry(4, secret), Settings{});
  // Comes last to show that the three refused files do not hold up a good one behind them. Its
  // toast also tells when all are done.
  history::upload_saved(entry(3, file("after.png")), Settings{});
  ASSERT_TRUE(pump_until([&] { return uploading().empty() && count("toast UploadNotSetUp") == 1; }));
  const auto messages = log_messages(home);
  // Matched by its end, so the test does not depend on how a path with a NUL is written to the
  // log.
  EXPECT_EQ(
      std::count_if(messages.begin(), messages.end(),
                    [](const std::string& l) { return l.ends_with("to upload it: its path holds a NUL character"); }),
      1);
  EXPECT_EQ(count(fmt::format("could not read {} to upload it: it is not a regular file", fifo.string())), 1u);
  EXPECT_EQ(count(fmt::format("could not read {} to upload it: it is larger than {} bytes", huge.string(),
                              upload::FILE_LIMIT)),
            1u);
  EXPECT_EQ(count("queued upload"), 1u);
}

TEST_F(Saved, AWorkerThatDiesEndsEveryWaitingMarkAndTheNextStartsAfresh) {
  auto& reader = history::imp::saved_reader();
  const auto saved = reader;
  // Atomic because the reader runs on the worker thread while the test changes the flag.
  std::atomic<bool> broken{true};
  reader = [&](const fs::path& p) -> base::Result<std::string> {
    // An exception ends the worker, where an error result would be one failed read like any other.
    if (broken) throw std::runtime_error("the disk went away");
    return base::read_file(p);
  };
  for (uint64_t id : {11, 12, 13}) history::upload_saved(entry(id, file(fmt::format("{}.png", id))), Settings{});
  ASSERT_TRUE(pump_until([&] { return uploading().empty(); }));
  // Counted at the request; a read that failed after it gives its count back.
  EXPECT_EQ(count("queued upload"), 3u);
  EXPECT_EQ(upload::WAITING.load(), 0u);
  broken = false;
  // The old worker is gone, so this request succeeds only if it starts a new one.
  history::upload_saved(entry(14, file("14.png")), Settings{});
  ASSERT_TRUE(pump_until([&] { return uploading().empty() && count("queued upload 14.png") == 1; }));
  reader = saved;
}

TEST_F(Saved, FilesAreReadOnlyAFewAheadOfTheQueue) {
  testing_support::FakeHost host;
  host.answer({200, "", {}, {}, std::chrono::milliseconds(1500)});  // holds the first upload
  Settings s;
  s.host = HostKind::Custom;
  s.custom_url = host.url("/up");
  auto& reader = history::imp::saved_reader();
  const auto saved = reader;
  std::atomic<int> reads{0};
  reader = [&](const fs::path& p) {
    ++reads;
    return base::read_file(p);
  };
  for (int i = 0; i < 12; ++i) history::upload_saved(entry(100 + i, file(fmt::format("r{}.png", i))), s);
  // The pause of 700 ms is shorter than the 1500 ms the first answer is held, so the queue is
  // still blocked when the reads are counted.
  testing_support::pump_until([] { return false; }, std::chrono::milliseconds(700));
  // The running upload, the jobs waiting for it, and the one read that waits for room.
  EXPECT_LE(reads.load(), static_cast<int>(history::READ_AHEAD) + 2);
  ASSERT_TRUE(pump_until([&] { return uploading().empty(); }, std::chrono::seconds(30)));
  // The limit only delays reads: in the end each of the 12 files is read once.
  EXPECT_EQ(reads.load(), 12);
  reader = saved;
}

TEST_F(Saved, EachRequestIsCountedAndShownAtOnceAndTheFinishesCountDown) {
  testing_support::FakeHost host;
  host.answer({200, "https://l.example/0", {}, {}, std::chrono::milliseconds(800)});  // holds the first
  for (int i = 1; i < 6; ++i) host.answer(testing_support::Reply::text(200, fmt::format("https://l.example/{}", i)));
  Settings s;
  s.host = HostKind::Custom;
  s.custom_url = host.url("/up");
  // Tickets are counted across the whole process and earlier tests have drawn some, so only the
  // difference is checked.
  const uint64_t first_ticket = upload::NEXT_CAPTURE.load();
  for (int i = 0; i < 6; ++i) history::upload_saved(entry(200 + i, file(fmt::format("u{}.png", i))), s);
  // Before any file is read: every request has its ticket, its count and its line.
  EXPECT_EQ(upload::NEXT_CAPTURE.load(), first_ticket + 6);
  // The count includes the request itself, so u0 is logged with 1 and u5 with 6. It is exact
  // because the held first upload cannot finish in between.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(count(fmt::format("queued upload u{}.png ({} in the queue)", i, i + 1)), 1u);
  // A finished upload may show either toast, depending on whether its link was copied, so both are
  // counted.
  auto ends = [&] { return count("toast LinkCopied") + count("toast Uploaded"); };
  ASSERT_TRUE(pump_until([&] { return uploading().empty() && ends() == 6; }, std::chrono::seconds(30)));
  std::vector<std::string> uploading_toasts, finished;
  for (const std::string& m : log_messages(home)) {
    if (m.starts_with("toast Uploading")) uploading_toasts.push_back(m);
    if (m.starts_with("toast LinkCopied") || m.starts_with("toast Uploaded")) finished.push_back(m);
  }
  ASSERT_EQ(uploading_toasts.size(), 6u);
  EXPECT_NE(uploading_toasts.back().find("6 in the queue"), std::string::npos) << uploading_toasts.back();
  ASSERT_EQ(finished.size(), 6u);
  // The first finish leaves 5 more and the fifth leaves 1. The sixth leaves none and must not
  // mention any.
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(finished[i].find(fmt::format("{} more uploading", 5 - i)), std::string::npos) << finished[i];
  EXPECT_EQ(finished[5].find("more uploading"), std::string::npos) << finished[5];
}

class Linked : public Saved {
 protected:
  void SetUp() override {
    // The second line adds the link and its code to the entry of the first, as both have id 9. The
    // lines must be set before Saved::SetUp, which writes them out and loads them.
    lines =
        "{\"id\":9,\"path\":\"/x/9.png\",\"app\":\"\",\"title\":\"\",\"width\":2,\"height\":2}\n"
        "{\"id\":9,\"url\":\"https://i.example/9\",\"delete\":\"d9\"}\n";
    // With its thumbnail in place the loader has nothing left to do later.
    home.write("thumbnails/9.jpg", "jpeg");
    Saved::SetUp();
  }
};

TEST_F(Linked, GoneLineAndEventForgetTheLink) {
  ASSERT_TRUE(history::global()->find(9));
  ASSERT_EQ(history::global()->find(9)->url, "https://i.example/9");
  history::link_gone(9);
  ASSERT_TRUE(pump_until([] { return !history::global()->find(9)->url; }));
  EXPECT_FALSE(history::global()->find(9)->delete_);
  // The history is only appended to: the old link stays in the file, and the later line overrides
  // it when read.
  EXPECT_EQ(home.read("history.jsonl"), lines + "{\"id\":9,\"gone\":true}\n");

  history::record_link(9, "https://c.example/new", std::nullopt);
  ASSERT_TRUE(pump_until([] { return history::global()->find(9)->url == "https://c.example/new"; }));
  // Without a code the line has no "delete" key at all, rather than an empty one.
  EXPECT_TRUE(home.read("history.jsonl").ends_with("{\"id\":9,\"url\":\"https://c.example/new\"}\n"));
}

}  // namespace
