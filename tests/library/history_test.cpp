// Capture ids, appends to history.jsonl, date labels and the store's events.
#include "library/history.h"

#include <QBuffer>
#include <QImageReader>
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "history_support.h"
#include "support/temp_home.h"

using history::Entry;
using history::Event;
using history_support::entry;
using history_support::HistoryFiles;
using history_support::log_messages;
using history_support::TzScope;
using history_support::utc_ms;
using testing_support::TempHome;

namespace {

// Compares whole messages, so a line that merely starts alike does not count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// ---------------------------------------------------------------- capture ids

TEST(CaptureIds, FollowTheClockAndNeverRepeat) {
  // The last id is shared by the whole process. Without the reset, an id left by another test
  // could already lie above 1000 and the first row would fail.
  history::LAST_ID.store(0);
  struct Step {
    uint64_t clock;
    uint64_t id;
  };
  // The rows run in this order on one counter. Each id is the clock or the last id plus one,
  // whichever is greater: clock 990 after id 1002 gives 1003, and clock 5000 then gives 5000.
  const Step steps[] = {
      {1000, 1000},               // the clock
      {1000, 1001},               // same millisecond
      {1000, 1002}, {990, 1003},  // clock set back
      {5000, 5000},               // clock moved on
  };
  for (const Step& s : steps) EXPECT_EQ(history::next_id_at(s.clock), s.id) << "clock " << s.clock;
  // The counter stands at 5000, so raising it to 4000 leaves it alone. Raising it to 9000 does
  // move it, and the clock value 5000 then yields 9001.
  history::raise_last_id(4000);  // never lowers
  EXPECT_EQ(history::LAST_ID.load(), 5000u);
  history::raise_last_id(9000);
  EXPECT_EQ(history::next_id_at(5000), 9001u);
}

TEST(CaptureIds, StrictlyIncreasingAcrossThreads) {
  history::LAST_ID.store(0);
  constexpr int THREADS = 6, EACH = 2000;
  std::vector<std::vector<uint64_t>> got(THREADS);
  std::vector<std::thread> threads;
  // Each thread appends to its own inner vector, and the outer one has its full size before the
  // first thread starts, so no lock is needed.
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < EACH; ++i) got[t].push_back(history::next_id());
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& ids : got) {
    // Sorted order alone would let two equal neighbours pass. A repeated id shows up below, where
    // the set must hold all 6 * 2000 = 12000 ids.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), size_t(THREADS * EACH));
}

TEST_F(HistoryFiles, AppendsWholeLinesFromManyThreads) {
  constexpr int THREADS = 8, EACH = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t] {
      // A thread's ids start at t * 1000 and run for 150, so no two threads share one. The path of
      // 300 letters makes the lines long, which gives writes that are not whole a better chance to
      // break the JSON.
      for (int i = 0; i < EACH; ++i) history::append(entry(uint64_t(t) * 1000 + i, std::string(300, 'a' + t)));
    });
  for (auto& t : threads) t.join();
  const std::string text = home.read("history.jsonl");
  size_t lines = 0, pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    // The last line needs its newline too. This has to be an ASSERT: with npos, end + 1 would wrap
    // to 0 and the loop would start over without end.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(history::parse_line(std::string_view(text).substr(pos, end - pos)));
    pos = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, size_t(THREADS * EACH));
  struct stat st;
  ASSERT_EQ(stat(history::history_path().c_str(), &st), 0);
  // Only the owner may read or write the history, since it lists paths and window titles.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryFiles, AppendFailuresAreLogged) {
  // The byte 0xfe occurs nowhere in valid UTF-8, so the line cannot be built, and the append must
  // give up before it creates the file.
  history::append(entry(1, "/s/\xfe.png"));
  EXPECT_FALSE(std::filesystem::exists(history::history_path()));
  // A directory in the file's place makes the open fail for root as well, which taking away
  // permissions would not.
  std::filesystem::create_directories(history::history_path());  // unopenable as a file
  history::append_text("{}\n");
  const auto log = log_messages(home);
  EXPECT_TRUE(contains(log, "could not write a history line: path contains invalid UTF-8 characters"));
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& m) { return m.starts_with("could not update the history: "); }));
}

// ---------------------------------------------------------------- date labels

TEST(Entries, DateLabels) {
  // The labels are in local time while utc_ms counts in UTC. With this zone both show the same
  // hour on any machine.
  TzScope tz("UTC0");
  auto at = [](uint64_t ms) {
    return base::local_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  };
  struct Case {
    uint64_t now, id;
    const char* label;
  };
  // Days are counted by the calendar, not by 24 hours: at 00:10 on 1 January, a capture of 23:59
  // is 11 minutes old and still "Yesterday". The year is shown when it differs from the current
  // one, so 30 December 2024 carries it and a later date in 2025 does not.
  const Case cases[] = {
      {utc_ms(2025, 3, 10, 12), utc_ms(2025, 3, 10, 9, 5), "Today 09:05"},
      {utc_ms(2025, 3, 10, 12), utc_ms(2025, 3, 9, 23, 59), "Yesterday 23:59"},
      {utc_ms(2025, 3, 10, 12), utc_ms(2025, 3, 8, 7, 0), "Mar 8, 07:00"},
      {utc_ms(2025, 3, 10, 12), utc_ms(2024, 3, 9, 7, 0), "Mar 9 2024, 07:00"},
      {utc_ms(2025, 1, 1, 0, 10), utc_ms(2024, 12, 31, 23, 59), "Yesterday 23:59"},
      {utc_ms(2025, 1, 1, 0, 10), utc_ms(2024, 12, 30, 8, 0), "Dec 30 2024, 08:00"},
      {utc_ms(2025, 3, 1, 12), utc_ms(2025, 2, 28, 6, 0), "Yesterday 06:00"},
      {utc_ms(2025, 3, 10, 12), utc_ms(2025, 11, 2, 6, 0), "Nov 2, 06:00"},  // later this year
  };
  for (const Case& c : cases) EXPECT_EQ(history::when(c.id, at(c.now)), c.label);
}

// ---------------------------------------------------------------- the store's events

TEST(Store, LoadedMergesWithWhatWasRecordedAndRead) {
  history::History h;
  Entry recorded = entry(5, "/s/rec.png", "Recorded");
  // Texts may arrive before their entries. The one for 7 waits for the load below, and the one for
  // 99 stays without an entry.
  history::apply(h, Event::Texts{{{7, "Hello   WORLD"}, {99, "no entry yet"}}});
  history::apply(h, Event::Recorded{recorded, std::nullopt, true, false});
  const uint64_t before = h.generation;
  history::Event::Loaded loaded{{entry(3), entry(5, "/s/file.png", "FromFile"), entry(7, "/s/seven.png")}, {3, 77}};
  for (Entry& e : loaded.entries) {
    history::OffsetMemo memo;
    e.fill_lookup(memo);
  }
  history::apply(h, std::move(loaded));
  // A load counts as one change, however many entries it brings.
  EXPECT_EQ(h.generation, before + 1);
  ASSERT_EQ(h.entries.size(), 3u);
  EXPECT_EQ(h.entries[0].id, 3u);
  EXPECT_EQ(h.entries[1].app, "Recorded");  // what was in the store first stays
  EXPECT_EQ(h.entries[2].id, 7u);
  // The parts stand in the order app, title, file name, link, text, with an empty line for each
  // missing one. The text is in lower case with its runs of spaces reduced to one.
  EXPECT_EQ(h.entries[2].search_text(), "\n\nseven.png\n\nhello world");
  // 5 comes from the Recorded event, 3 and 77 from the load. 77 is kept though no entry has that
  // id.
  EXPECT_EQ(h.thumbs, (history::IdSet{3, 5, 77}));
  EXPECT_EQ(h.texts.at(99), "no entry yet");
  EXPECT_EQ(h.find(99), nullptr);
  ASSERT_NE(h.find(7), nullptr);
  EXPECT_EQ(h.find(7)->path, "/s/seven.png");
}

TEST(Store, RecordedKeepsIdOrderAndOneEntryPerId) {
  history::History h;
  EXPECT_EQ(h.find(1), nullptr);
  // The two flags mark a running upload here and an existing thumbnail in the next event. Capture
  // 8 comes after 10 and must still be placed before it.
  history::apply(h, Event::Recorded{entry(10), std::nullopt, false, true});
  history::apply(h, Event::Recorded{entry(8), std::nullopt, true, false});
  // The loader read the line of capture 11, whose Recorded event comes after.
  history::apply(h, Event::Loaded{{entry(9), entry(10), entry(11, "/s/late.png")}, {}});
  // Here the recorded entry replaces the loaded one, so its app name wins whichever of the two
  // comes first.
  history::apply(h, Event::Recorded{entry(11, "/s/late.png", "Late"), std::nullopt, false, false});
  std::vector<uint64_t> ids;
  for (const Entry& e : h.entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{8, 9, 10, 11}));
  EXPECT_EQ(h.entries.back().app, "Late");
  EXPECT_EQ(h.uploading, (history::IdSet{10}));
  EXPECT_EQ(h.thumbs, (history::IdSet{8}));
}

TEST(Store, LinksGoneAndTexts) {
  history::History h;
  history::apply(h, Event::Loaded{{entry(1, "/s/a.png", "App")}, {}});
  // Id 2 has marks but no entry, so the steps show that marks are cleared without one.
  h.uploading = {1, 2};
  h.deleting = {1, 2};
  struct Step {
    Event event;
    uint64_t generation_step;
    std::optional<std::string> url;
  };
  // The steps share one store, so each expected link is what the steps so far have left. The
  // generation moves when something to show has changed, not for a thumbnail or the end of an
  // upload.
  std::vector<Step> steps;
  steps.push_back({Event::Linked{"https://X", "del", 2}, 0, std::nullopt});  // no such entry
  steps.push_back({Event::Linked{"https://I/A", "del", 1}, 1, "https://I/A"});
  steps.push_back({Event::Linked{"https://I/B", std::nullopt, 1}, 1, "https://I/B"});
  steps.push_back({Event::UploadEnded{2}, 0, "https://I/B"});
  steps.push_back({Event::Thumbnail{1}, 0, "https://I/B"});
  // Full-width letters are folded to plain ones for searching, so this text is found as "read
  // text".
  steps.push_back({Event::Texts{{{1, "ＲＥＡＤ  Text"}}}, 1, "https://I/B"});
  steps.push_back({Event::Gone{2}, 0, "https://I/B"});
  steps.push_back({Event::TakeDownEnded{2}, 1, "https://I/B"});
  steps.push_back({Event::Gone{1}, 1, std::nullopt});
  for (size_t i = 0; i < steps.size(); ++i) {
    const uint64_t before = h.generation;
    history::apply(h, std::move(steps[i].event));
    EXPECT_EQ(h.generation - before, steps[i].generation_step) << "step " << i;
    EXPECT_EQ(h.entries[0].url, steps[i].url) << "step " << i;
  }
  EXPECT_TRUE(h.uploading.empty());
  EXPECT_TRUE(h.deleting.empty());
  EXPECT_FALSE(h.entries[0].delete_);
  EXPECT_EQ(h.thumbs, (history::IdSet{1}));
  EXPECT_EQ(h.entries[0].lookup, "app\n\na.png\n\nread text");
  history::apply(h, Event::Linked{"https://I/C", std::nullopt, 1});
  // The lookup holds the link in lower case, while the entry's own url keeps its capitals.
  EXPECT_EQ(h.entries[0].lookup, "app\n\na.png\nhttps://i/c\nread text");
  history::apply(h, Event::TextsCleared{});
  EXPECT_TRUE(h.texts.empty());
  // Clearing the texts must also rebuild each lookup, or a search would still find the forgotten
  // words.
  EXPECT_EQ(h.entries[0].lookup, h.entries[0].lookup_text());
}
