// The lines of history.jsonl both ways and the per-entry helpers.
#include "library/history_line.h"

#include <gtest/gtest.h>

#include "history_support.h"

using history::Entry;
using history::Line;
using history_support::entry;
using history_support::TzScope;
using history_support::utc_ms;

// ---------------------------------------------------------------- lines

TEST(HistoryLines, WriteTheirKeysInOrder) {
  // The path holds a quote, a backslash and a line feed, and each must come out escaped, since a
  // raw line feed would split one record into two lines. Unset url and delete keys are left out,
  // but app and title are written even when empty.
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

  // Text that cannot be written gives an error in place of a line, and its message names the key
  // at fault.
  auto bad = history::line_text(entry(1, "/s/\xff.png"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().outer(), "path contains invalid UTF-8 characters");
  auto nul = history::line_text(entry(1, std::string("/s/secret.txt") + '\0' + ".png"));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().outer(), "path contains a NUL character");
}

TEST(HistoryLines, ReadInTheOrderOfShapes) {
  // The first three values must follow the order of the alternatives in Line, because the loop
  // below casts the variant's index to Kind. None stands for a line that parse_line refuses.
  enum Kind { Capture, Link, Gone, None };
  struct Case {
    const char* line;
    Kind kind;
  };
  // A line is read as a capture if it can be, else as a link, else as gone. With app null the
  // capture shape fails, so the line is refused on its own but becomes a link once it has a url. A
  // path given twice also rules out only the capture, whereas a repeated url spoils both shapes.
  // The width 4294967296 is one more than 32 bits hold.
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
      {R"({"id":5,"path":"/s/secret.txt\u0000.png","width":1,"height":2})", None},  // a path holds no NUL
      {R"({"id":5,"path":"/s/a.png","app":"A\u0000","title":"\u0000","width":1,"height":2})", Capture},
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
  // A missing app or title reads as empty, although an explicit null for app rules the capture
  // out.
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

// ---------------------------------------------------------------- entries

TEST(Entries, NameAndSearchText) {
  // The app names an entry, and without one the file name does, less its extension. A byte that is
  // not UTF-8 is shown as U+FFFD.
  EXPECT_EQ(entry(1, "/s/shot one.png", "Mail").name(), "Mail");
  EXPECT_EQ(entry(1, "/s/shot one.png").name(), "shot one");
  EXPECT_EQ(entry(1, "/s/\xff.png").name(), "\xEF\xBF\xBD");
  EXPECT_EQ(entry(1, "").name(), "");

  Entry e = entry(1, "/s/İSTANBUL Ä.PNG", "SAFARI", "Ünïcode ΣΑΣ");
  e.url = "https://X/Y";
  // Each letter is lowered by itself, so the last sigma of ΣΑΣ becomes σ and not the word-final ς,
  // and İ becomes i with a combining dot.
  EXPECT_EQ(e.lookup_text(), "safari\nünïcode σασ\ni̇stanbul ä.png\nhttps://x/y");
  EXPECT_EQ(entry(1, "/").lookup_text(), "\n\n\n");
}

TEST(Entries, MinuteOfTheDayInTheLocalZone) {
  struct Case {
    const char* tz;
    uint64_t id;
    uint16_t minute;
  };
  // The last case lies one second after the epoch, so five hours west the local time is -17999
  // seconds. It has to wrap to 19:00 of the day before, not give a negative minute.
  const Case cases[] = {
      {"UTC0", utc_ms(2025, 3, 10, 23, 59, 59), 1439},
      {"UTC0", utc_ms(2025, 3, 10, 0, 0, 0), 0},
      {"XST-2", utc_ms(2025, 3, 10, 21, 59), 1439},  // UTC+2
      {"XST-2", utc_ms(2025, 3, 10, 22, 0), 0},
      {"XST5", utc_ms(2025, 3, 10, 4, 30), 1410},  // UTC-5: 23:30 the day before
      {"XST5", 1000, 19 * 60},                     // near the epoch, west of UTC
  };
  for (const Case& c : cases) {
    TzScope tz(c.tz);
    // A memo is matched by quarter hour and not by zone, so each case starts with a fresh one.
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
  // The zone is UTC, so the false offset of 3,600,000 ms can only show if the memo is used: 12:01
  // then reads as 13:01. The entry at 12:15 falls in the next quarter, which brings back the true
  // offset of 0.
  history::OffsetMemo memo{true, id / 900'000, 3'600'000};  // claims UTC+1
  Entry same = entry(id + 60'000);
  same.fill_lookup(memo);
  EXPECT_EQ(same.minute, 13 * 60 + 1);
  Entry next = entry(id + 900'000);  // another quarter: asked again
  next.fill_lookup(memo);
  EXPECT_EQ(next.minute, 12 * 60 + 15);
  EXPECT_EQ(memo.offset, 0);
}
