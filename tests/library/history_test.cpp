// Capture ids, the lines of history.jsonl, thumbnails, the store's events and
// the per-entry helpers.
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
using history::Line;
using history_support::log_messages;
using history_support::solid;
using history_support::TzScope;
using history_support::utc_ms;
using testing_support::TempHome;

namespace {

class HistoryFiles : public ::testing::Test {
 protected:
  void SetUp() override { history::testing::forget_thumbnails_dir(); }
  void TearDown() override { history::testing::forget_thumbnails_dir(); }
  TempHome home;
};

Entry entry(uint64_t id, std::string path = "/s/a.png", std::string app = "", std::string title = "") {
  Entry e;
  e.id = id;
  e.path = path;
  e.app = std::move(app);
  e.title = std::move(title);
  e.width = 10;
  e.height = 20;
  return e;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// ---------------------------------------------------------------- capture ids

TEST(CaptureIds, FollowTheClockAndNeverRepeat) {
  history::LAST_ID.store(0);
  struct Step {
    uint64_t clock;
    uint64_t id;
  };
  const Step steps[] = {
      {1000, 1000},  // the clock
      {1000, 1001},  // same millisecond
      {1000, 1002},
      {990, 1003},   // clock set back
      {5000, 5000},  // clock moved on
  };
  for (const Step& s : steps) EXPECT_EQ(history::next_id_at(s.clock), s.id) << "clock " << s.clock;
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
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < EACH; ++i) got[t].push_back(history::next_id());
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& ids : got) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), size_t(THREADS * EACH));
}

// ---------------------------------------------------------------- lines

TEST(HistoryLines, WriteTheirKeysInOrder) {
  Entry plain = entry(7, "/s/a \"b\"\\c\n.png");
  EXPECT_EQ(history::line_text(plain).value(),
            R"({"id":7,"path":"/s/a \"b\"\\c\n.png","app":"","title":"","width":10,"height":20})");
  Entry linked = entry(8, "/s/é.png", "Mail", "Tab\there\x01");
  linked.url = "https://i.example/x";
  linked.delete_ = "DEL";
  EXPECT_EQ(history::line_text(linked).value(),
            "{\"id\":8,\"path\":\"/s/é.png\",\"app\":\"Mail\",\"title\":\"Tab\\there\\u0001\",\"width\":10,"
            "\"height\":20,\"url\":\"https://i.example/x\",\"delete\":\"DEL\"}");
  EXPECT_EQ(history::line_text(history::LinkLine{9, "u", std::nullopt}), R"({"id":9,"url":"u"})");
  EXPECT_EQ(history::line_text(history::LinkLine{9, "u", "d"}), R"({"id":9,"url":"u","delete":"d"})");
  EXPECT_EQ(history::line_text(history::GoneLine{7, true}), R"({"id":7,"gone":true})");

  auto bad = history::line_text(entry(1, "/s/\xff.png"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().outer(), "path contains invalid UTF-8 characters");
}

TEST(HistoryLines, ReadInTheOrderOfShapes) {
  enum Kind { Capture, Link, Gone, None };
  struct Case {
    const char* line;
    Kind kind;
  };
  const Case cases[] = {
      {R"({"id":5,"gone":true})", Gone},
      {R"({"id":5,"url":"u"})", Link},
      {R"({"id":5,"gone":1})", None},
      {R"({"id":5,"path":"p","width":1,"height":2})", Capture},
      {R"({"height":2,"x":[1,{"y":2}],"width":1,"path":"p","id":5})", Capture},  // any order, others ignored
      {R"({"id":5,"path":"p","width":1,"height":2,"app":null})", None},
      {R"({"id":5,"path":"p","width":1,"height":2,"app":null,"url":"u"})", Link},
      {R"({"id":5,"path":"p","height":2,"url":"u"})", Link},  // a capture without width
      {R"({"id":5,"path":"p","width":1,"height":2,"url":null,"delete":null})", Capture},
      {R"({"id":5,"path":"p","width":4294967296,"height":2})", None},
      {R"({"id":5,"id":6,"gone":true})", None},  // a key given twice
      {R"({"id":5,"gone":true,"gone":true})", None},
      {R"({"id":5,"note":1,"note":2,"gone":true})", Gone},  // a repeated key no shape knows
      {R"({"id":5,"path":"p","width":1,"height":2,"note":1,"note":{"a":2}})", Capture},
      {R"({"id":5,"path":"p","width":1,"height":2,"gone":true,"gone":false})", Capture},  // not a capture's key
      {R"({"id":5,"path":"p","path":"q","width":1,"height":2,"url":"u"})", Link},
      {R"({"id":5,"path":"p","width":1,"height":2,"url":"u","url":"v"})", None},
      {R"({"id":-5,"gone":true})", None},
      {R"({"id":5.0,"gone":true})", None},
      {R"({"id":5,"url":null})", None},
      {R"({"id":5,"gone":true} x)", None},
      {R"({"id":5,"gone":true}  )", Gone},
      {R"([{"id":5,"gone":true}])", None},
      {R"(5)", None},
      {"{\"id\":5,\"url\":\"\xc3\x28\"}", None},  // not UTF-8
      {R"({"id":5,"url":"u")", None},             // torn
      {"", None},
  };
  for (const Case& c : cases) {
    auto line = history::parse_line(c.line);
    const Kind got = !line ? None : static_cast<Kind>(line->index());
    EXPECT_EQ(got, c.kind) << c.line;
  }
  auto cap = history::parse_line(R"({"id":5,"path":"p","width":1,"height":2})");
  const Entry& e = std::get<Entry>(*cap);
  EXPECT_EQ(e.app, "");
  EXPECT_EQ(e.title, "");
  EXPECT_FALSE(e.url);
  auto link = history::parse_line(R"({"id":3,"url":"u","delete":null})");
  EXPECT_FALSE(std::get<history::LinkLine>(*link).delete_);
}

TEST(HistoryLines, RoundTrip) {
  Entry e = entry(1734000000123, "/home/ü/Screenshots/2024-06/shot \"1\".png", "Firefox", "Über\\alles");
  e.url = "https://x";
  e.delete_ = "abc";
  auto back = history::parse_line(history::line_text(e).value());
  ASSERT_TRUE(back);
  const Entry& r = std::get<Entry>(*back);
  EXPECT_EQ(r.id, e.id);
  EXPECT_EQ(r.path, e.path);
  EXPECT_EQ(r.app, e.app);
  EXPECT_EQ(r.title, e.title);
  EXPECT_EQ(r.url, e.url);
  EXPECT_EQ(r.delete_, e.delete_);
}

TEST_F(HistoryFiles, AppendsWholeLinesFromManyThreads) {
  constexpr int THREADS = 8, EACH = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < EACH; ++i) history::append(entry(uint64_t(t) * 1000 + i, std::string(300, 'a' + t)));
    });
  for (auto& t : threads) t.join();
  const std::string text = home.read("history.jsonl");
  size_t lines = 0, pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(history::parse_line(std::string_view(text).substr(pos, end - pos)));
    pos = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, size_t(THREADS * EACH));
  struct stat st;
  ASSERT_EQ(stat(history::history_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryFiles, AppendFailuresAreLogged) {
  history::append(entry(1, "/s/\xfe.png"));
  EXPECT_FALSE(std::filesystem::exists(history::history_path()));
  std::filesystem::create_directories(history::history_path());  // unopenable as a file
  history::append_text("{}\n");
  const auto log = log_messages(home);
  EXPECT_TRUE(contains(log, "could not write a history line: path contains invalid UTF-8 characters"));
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& m) { return m.starts_with("could not update the history: "); }));
}

// ---------------------------------------------------------------- thumbnails

TEST(Thumbnails, Sizes) {
  struct Case {
    uint32_t w, h, tw, th;
  };
  const Case cases[] = {
      {1920, 1080, 480, 270}, {600, 1200, 150, 300}, {100, 50, 100, 50}, {400, 200, 400, 200},
      {1, 5000, 1, 300},      {5000, 1, 480, 1},     {0, 0, 1, 1},       {3840, 2160, 480, 270},
      {481, 1, 480, 1},       {7680, 4320, 480, 270},
  };
  for (const Case& c : cases)
    EXPECT_EQ(history::thumbnail_size(c.w, c.h), (history::Size{c.tw, c.th})) << c.w << "x" << c.h;
}

TEST(Thumbnails, BoxAverageCountsEverySourcePixelOnce) {
  // 3 x 2 into 2 x 1: the boxes are column 0 and columns 1..2, both rows.
  QImage src(3, 2, QImage::Format_RGBA8888);
  const uchar px[2][3][4] = {
      {{10, 0, 200, 0}, {20, 100, 0, 255}, {30, 50, 0, 255}},
      {{30, 0, 100, 0}, {40, 100, 0, 255}, {50, 51, 0, 0}},
  };
  for (int y = 0; y < 2; ++y) memcpy(src.scanLine(y), px[y], 12);
  const QImage out = history::reduce(src, {2, 1});
  ASSERT_EQ(out.size(), QSize(2, 1));
  const uchar* o = out.constScanLine(0);
  // Left: (10+30)/2, 0, (200+100)/2, 0 — colour kept under transparent alpha.
  EXPECT_EQ((std::vector<int>{o[0], o[1], o[2], o[3]}), (std::vector<int>{20, 0, 150, 0}));
  // Right: mean of four pixels per channel, rounded.
  EXPECT_EQ((std::vector<int>{o[4], o[5], o[6], o[7]}), (std::vector<int>{35, 75, 0, 191}));
}

TEST_F(HistoryFiles, ThumbnailIsAnRgbJpegWithoutTemporaryLeftOver) {
  // Fully transparent red: the thumbnail keeps red rather than blending it away.
  ASSERT_TRUE(history::write_thumbnail(42, solid(48, 30, QColor(255, 0, 0, 0))));
  const auto path = history::thumbnail_path(42);
  EXPECT_EQ(path, home.path() / "thumbnails" / "42.jpg");
  QImageReader reader(QString::fromStdString(path.string()));
  EXPECT_EQ(reader.format(), "jpeg");
  const QImage back = reader.read();
  ASSERT_FALSE(back.isNull());
  EXPECT_EQ(back.size(), QSize(48, 30));
  EXPECT_FALSE(back.hasAlphaChannel());
  const QColor c = back.pixelColor(24, 15);
  EXPECT_GT(c.red(), 240);
  EXPECT_LT(c.green(), 15);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "thumbnails" / "42.jpg.tmp"));
  EXPECT_EQ(history::existing_thumbnails(), (history::IdSet{42}));
}

TEST_F(HistoryFiles, ThumbnailFailuresNameTheirStep) {
  home.write("thumbnails", "a file where the folder should be");
  auto r = history::write_thumbnail(1, solid(4, 4, Qt::blue));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "creating the thumbnail folder");
  std::filesystem::remove(home.path() / "thumbnails");
  std::filesystem::create_directories(home.path() / "thumbnails" / "2.jpg");  // cannot be replaced by a file
  r = history::write_thumbnail(2, solid(4, 4, Qt::blue));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "writing the thumbnail");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "thumbnails" / "2.jpg.tmp"));
}

TEST_F(HistoryFiles, ExistingThumbnailsAreNumberedStems) {
  for (const char* name : {"123.png", "abc.jpg", "-5.jpg", "+42.jpg", "7.jpg.tmp", "99", "18446744073709551616.jpg",
                           "18446744073709551615.jpg", ".8", "++3.jpg", "4.5.jpg"})
    home.write(std::string("thumbnails/") + name, "x");
  EXPECT_EQ(history::existing_thumbnails(), (history::IdSet{123, 42, 99, 18446744073709551615ull}));
}

// ---------------------------------------------------------------- entries

TEST(Entries, NameAndSearchText) {
  EXPECT_EQ(entry(1, "/s/shot one.png", "Mail").name(), "Mail");
  EXPECT_EQ(entry(1, "/s/shot one.png").name(), "shot one");
  EXPECT_EQ(entry(1, "/s/\xff.png").name(), "\xEF\xBF\xBD");
  EXPECT_EQ(entry(1, "").name(), "");

  Entry e = entry(1, "/s/İSTANBUL Ä.PNG", "SAFARI", "Ünïcode ΣΑΣ");
  e.url = "https://X/Y";
  EXPECT_EQ(e.lookup_text(), "safari\nünïcode σασ\ni̇stanbul ä.png\nhttps://x/y");
  EXPECT_EQ(entry(1, "/").lookup_text(), "\n\n\n");
}

TEST(Entries, MinuteOfTheDayInTheLocalZone) {
  struct Case {
    const char* tz;
    uint64_t id;
    uint16_t minute;
  };
  const Case cases[] = {
      {"UTC0", utc_ms(2025, 3, 10, 23, 59, 59), 1439},
      {"UTC0", utc_ms(2025, 3, 10, 0, 0, 0), 0},
      {"XST-2", utc_ms(2025, 3, 10, 21, 59), 1439},  // UTC+2
      {"XST-2", utc_ms(2025, 3, 10, 22, 0), 0},
      {"XST5", utc_ms(2025, 3, 10, 4, 30), 1410},    // UTC-5: 23:30 the day before
      {"XST5", 1000, 19 * 60},                       // near the epoch, west of UTC
  };
  for (const Case& c : cases) {
    TzScope tz(c.tz);
    history::OffsetMemo memo;
    Entry e = entry(c.id);
    e.fill_lookup(memo);
    EXPECT_EQ(e.minute, c.minute) << c.tz << " " << c.id;
    EXPECT_EQ(e.lookup, e.lookup_text());
  }
}

TEST(Entries, MemoIsReusedWithinAQuarterHour) {
  TzScope tz("UTC0");
  const uint64_t id = utc_ms(2025, 3, 10, 12, 0);
  history::OffsetMemo memo{true, id / 900'000, 3'600'000};  // claims UTC+1
  Entry same = entry(id + 60'000);
  same.fill_lookup(memo);
  EXPECT_EQ(same.minute, 13 * 60 + 1);
  Entry next = entry(id + 900'000);  // another quarter: asked again
  next.fill_lookup(memo);
  EXPECT_EQ(next.minute, 12 * 60 + 15);
  EXPECT_EQ(memo.offset, 0);
}

TEST(Entries, DateLabels) {
  TzScope tz("UTC0");
  auto at = [](uint64_t ms) { return base::local_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms))); };
  struct Case {
    uint64_t now, id;
    const char* label;
  };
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
  history::apply(h, Event::Texts{{{7, "Hello   WORLD"}, {99, "no entry yet"}}});
  history::apply(h, Event::Recorded{recorded, std::nullopt, true, false});
  const uint64_t before = h.generation;
  history::Event::Loaded loaded{{entry(3), entry(5, "/s/file.png", "FromFile"), entry(7, "/s/seven.png")}, {3, 77}};
  for (Entry& e : loaded.entries) {
    history::OffsetMemo memo;
    e.fill_lookup(memo);
  }
  history::apply(h, std::move(loaded));
  EXPECT_EQ(h.generation, before + 1);
  ASSERT_EQ(h.entries.size(), 3u);
  EXPECT_EQ(h.entries[0].id, 3u);
  EXPECT_EQ(h.entries[1].app, "Recorded");  // what was in the store first stays
  EXPECT_EQ(h.entries[2].id, 7u);
  EXPECT_EQ(h.entries[2].search_text(), "\n\nseven.png\n\nhello world");
  EXPECT_EQ(h.thumbs, (history::IdSet{3, 5, 77}));
  EXPECT_EQ(h.texts.at(99), "no entry yet");
  EXPECT_EQ(h.find(99), nullptr);
  ASSERT_NE(h.find(7), nullptr);
  EXPECT_EQ(h.find(7)->path, "/s/seven.png");
}

TEST(Store, RecordedKeepsIdOrderAndOneEntryPerId) {
  history::History h;
  EXPECT_EQ(h.find(1), nullptr);
  history::apply(h, Event::Recorded{entry(10), std::nullopt, false, true});
  history::apply(h, Event::Recorded{entry(8), std::nullopt, true, false});
  // The loader read the line of capture 11, whose Recorded event comes after.
  history::apply(h, Event::Loaded{{entry(9), entry(10), entry(11, "/s/late.png")}, {}});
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
  h.uploading = {1, 2};
  h.deleting = {1, 2};
  struct Step {
    Event event;
    uint64_t generation_step;
    std::optional<std::string> url;
  };
  std::vector<Step> steps;
  steps.push_back({Event::Linked{"https://X", "del", 2}, 0, std::nullopt});  // no such entry
  steps.push_back({Event::Linked{"https://I/A", "del", 1}, 1, "https://I/A"});
  steps.push_back({Event::Linked{"https://I/B", std::nullopt, 1}, 1, "https://I/B"});
  steps.push_back({Event::UploadEnded{2}, 0, "https://I/B"});
  steps.push_back({Event::Thumbnail{1}, 0, "https://I/B"});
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
  EXPECT_EQ(h.entries[0].lookup, "app\n\na.png\nhttps://i/c\nread text");
  history::apply(h, Event::TextsCleared{});
  EXPECT_TRUE(h.texts.empty());
  EXPECT_EQ(h.entries[0].lookup, h.entries[0].lookup_text());
}
