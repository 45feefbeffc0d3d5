// The history filters, the start of a local day and the search folding.
#include "library/history_filter.h"

#include <gtest/gtest.h>

#include <fmt/ranges.h>
#include <functional>
#include <random>

#include "history_support.h"

using history::Entry;
using history_filter::Date;
using history_filter::Days;
using history_filter::Filter;
using history_filter::Hours;
using history_filter::Links;
using history_support::TzScope;
using history_support::utc_ms;

namespace {

// Clocks go from 00:00 to 01:00 on 9 March 2025 and from 01:00 back to 00:00
// on 2 November 2025 (UTC-3, UTC-2 in summer).
constexpr const char* MIDNIGHT_DST = "XST3XDT,M3.2.0/0,M11.1.0/1";
// Central European time: the change happens at 02:00 / 03:00.
constexpr const char* CET = "CET-1CEST,M3.5.0,M10.5.0/3";

// The id doubles as the capture's time in milliseconds since the epoch, which is why tests pass
// utc_ms() values for it. The lookup is filled last because it is built from the other fields; a
// test that changes a field afterwards has to rebuild it.
Entry entry(uint64_t id, std::string app = "", std::optional<std::string> url = std::nullopt) {
  Entry e;
  e.id = id;
  e.path = "/s/x.png";
  e.app = std::move(app);
  e.url = std::move(url);
  history::OffsetMemo memo;
  e.fill_lookup(memo);
  return e;
}

// A search returns positions in the entry list. Turning them into ids keeps their order, so
// comparing the result checks the newest-first order too.
std::vector<uint64_t> ids(const std::vector<Entry>& entries, const std::vector<uint32_t>& indices) {
  std::vector<uint64_t> out;
  for (uint32_t i : indices) out.push_back(entries[i].id);
  return out;
}

}  // namespace

TEST(DayStart, FirstInstantOfALocalDay) {
  struct Case {
    const char* tz;
    Date date;
    uint64_t start;
  };
  // The expected starts are in UTC. At UTC-3 a local midnight is 03:00 UTC, in summer time 02:00.
  // On 2 November the first 00:00 is still summer time, 02:00 UTC; an hour later the clocks go
  // back and 00:00 comes again at 03:00 UTC. In the CET rows 30 March begins at UTC+1, so at 23:00
  // the evening before, and 31 March at UTC+2, so at 22:00.
  const Case cases[] = {
      {"UTC0", {2025, 3, 10}, utc_ms(2025, 3, 10)},
      {MIDNIGHT_DST, {2025, 3, 8}, utc_ms(2025, 3, 8, 3)},
      {MIDNIGHT_DST, {2025, 3, 9}, utc_ms(2025, 3, 9, 3)},  // no midnight: starts at 01:00
      {MIDNIGHT_DST, {2025, 3, 10}, utc_ms(2025, 3, 10, 2)},
      {MIDNIGHT_DST, {2025, 11, 2}, utc_ms(2025, 11, 2, 2)},  // midnight twice: the earlier
      {MIDNIGHT_DST, {2025, 11, 3}, utc_ms(2025, 11, 3, 3)},
      {CET, {2025, 3, 30}, utc_ms(2025, 3, 29, 23)},
      {CET, {2025, 3, 31}, utc_ms(2025, 3, 30, 22)},
      {"UTC0", {1969, 12, 31}, 0},  // before the epoch
  };
  for (const Case& c : cases) {
    // Set inside the loop so that each row is worked out in its own zone.
    TzScope tz(c.tz);
    EXPECT_EQ(history_filter::day_start(c.date), c.start)
        << c.tz << " " << c.date.year << "-" << c.date.month << "-" << c.date.day;
  }
  // A date that does not exist is not rolled over to a real one, as mktime() would turn 30
  // February into 2 March. It gives the largest value, a start that no capture's time reaches.
  EXPECT_EQ(history_filter::day_start_or_never(2025, 2, 30), UINT64_MAX);
  EXPECT_EQ(history_filter::day_start_or_never(2025, 13, 1), UINT64_MAX);
}

// The captures sit on the first or the last second of a local day, so a window that is off by an
// hour, or by one second at its edge, takes in or loses one of them.
TEST(Matching, DateWindows) {
  struct Case {
    const char* tz;
    Days days;
    Date today;
    std::vector<uint64_t> ids;  // newest first
  };
  // In a zone where 9 March has no midnight and 2 November has two.
  const uint64_t mar8_late = utc_ms(2025, 3, 9, 2, 59, 59);  // 8 March 23:59:59 local
  // One second after mar8_late, although the local clock jumps from 23:59:59 to 01:00.
  const uint64_t mar9_first = utc_ms(2025, 3, 9, 3);         // 9 March 01:00 local
  // The day runs from 03:00 UTC to 02:00 UTC on the next date, 23 hours. Taking 24 hours off the
  // start of 10 March would wrongly reach into 8 March.
  const uint64_t mar9_last = utc_ms(2025, 3, 10, 1, 59, 59);
  const uint64_t mar10_first = utc_ms(2025, 3, 10, 2);
  const uint64_t nov2_first = utc_ms(2025, 11, 2, 2);  // the first 00:00
  // From 02:00 UTC to 03:00 UTC on the next date is 25 hours, so a fixed 24 would lose this
  // capture.
  const uint64_t nov2_last = utc_ms(2025, 11, 3, 2, 59, 59);
  const uint64_t nov3_first = utc_ms(2025, 11, 3, 3);
  // Later than each today used below. The windows that run up to today have no upper end and keep
  // it, while yesterday and the months have one and leave it out.
  const uint64_t future = utc_ms(2030, 6, 1);
  const std::vector<uint64_t> all = {mar8_late,  mar9_first, mar9_last,  mar10_first,
                                     nov2_first, nov2_last,  nov3_first, future};
  // The windows of 7 and 30 days count today as one of them. From 15 March, seven days reach back
  // to 9 March. From 6 April, 30 days are 6 in April and 24 in March, so they start on 8 March and
  // include mar8_late; from 7 April they start on 9 March and drop it. Month 13 matches nothing.
  const Case cases[] = {
      {MIDNIGHT_DST, Days::Yesterday, {2025, 3, 10}, {mar9_last, mar9_first}},  // 23 hours
      {MIDNIGHT_DST, Days::Yesterday, {2025, 11, 3}, {nov2_last, nov2_first}},  // 25 hours
      {MIDNIGHT_DST, Days::Today, {2025, 3, 10}, {future, nov3_first, nov2_last, nov2_first, mar10_first}},
      {MIDNIGHT_DST,
       Days::Last7,
       {2025, 3, 15},
       {future, nov3_first, nov2_last, nov2_first, mar10_first, mar9_last, mar9_first}},
      {MIDNIGHT_DST,
       Days::Last30,
       {2025, 4, 6},
       {future, nov3_first, nov2_last, nov2_first, mar10_first, mar9_last, mar9_first, mar8_late}},
      {MIDNIGHT_DST,
       Days::Last30,
       {2025, 4, 7},
       {future, nov3_first, nov2_last, nov2_first, mar10_first, mar9_last, mar9_first}},
      {MIDNIGHT_DST, Days::month_of(2025, 3), {2025, 12, 1}, {mar10_first, mar9_last, mar9_first, mar8_late}},
      {MIDNIGHT_DST, Days::month_of(2025, 11), {2025, 12, 1}, {nov3_first, nov2_last, nov2_first}},
      {MIDNIGHT_DST, Days::month_of(2029, 12), {2025, 12, 1}, {}},
      {MIDNIGHT_DST, Days::month_of(2025, 13), {2025, 12, 1}, {}},
      {MIDNIGHT_DST,
       Days::AnyDate,
       {2025, 12, 1},
       {future, nov3_first, nov2_last, nov2_first, mar10_first, mar9_last, mar9_first, mar8_late}},
  };
  for (const Case& c : cases) {
    // The zone has to be in place before the search, which turns the local date in c.today into
    // instants.
    TzScope tz(c.tz);
    std::vector<Entry> entries;
    for (uint64_t id : all) entries.push_back(entry(id));
    Filter f;
    f.days = c.days;
    EXPECT_EQ(ids(entries, f.matching(entries, c.today)), c.ids)
        << c.days.label() << " " << c.today.month << "-" << c.today.day;
  }
  Filter f;
  EXPECT_TRUE(f.matching({}, {2025, 1, 1}).empty());
}

TEST(Matching, TimeOfDayAppLinksAndWords) {
  // With UTC as the local zone, the minutes added to the day's start are also the minutes on the
  // local clock.
  TzScope tz("UTC0");
  const uint64_t day = utc_ms(2025, 3, 10);
  // Minute 359 is 05:59 and becomes the id day + 21,540,000; the loop at the end turns ids back
  // into minutes the same way.
  auto at = [&](int minute, std::string app, std::optional<std::string> url = std::nullopt) {
    return entry(day + uint64_t(minute) * 60'000, std::move(app), std::move(url));
  };
  // The times stand in pairs on both sides of the limits between parts of the day: 05:59 and
  // 06:00, 11:59 and 12:00, 17:59 and 18:00, with 00:00 and 23:59 at the ends.
  std::vector<Entry> entries = {at(0, "Safari"),   at(359, "safari"), at(360, "Safari", "https://a/Cat"),
                                at(719, "Mail"),   at(720, "Mail"),   at(1079, "Mail", "https://b"),
                                at(1080, "Notes"), at(1439, "Notes")};
  // Written in lower case because it goes straight into the lookup, past the folding. Only the
  // capture at minute 719 has these words.
  entries[3].lookup += "\nthe quick brown fox";
  struct Case {
    Filter filter;
    std::vector<int> minutes;
  };
  // For the app, {} means no filter, while "" asks for captures whose app name is empty. There are
  // none here, so that row expects nothing.
  auto filter = [](Hours h, std::optional<std::string> app, Links l, std::vector<std::string> words) {
    Filter f;
    f.hours = h;
    f.app = std::move(app);
    f.links = l;
    f.words = std::move(words);
    return f;
  };
  // All words have to be found: "quick" and "fox" pass, "quick" and "dog" do not. The app filter
  // compares exactly and so drops "safari" at minute 359, whereas the word "mail" finds the app
  // name Mail through the lowered lookup.
  const Case cases[] = {
      {filter(Hours::Any, {}, Links::Any, {}), {1439, 1080, 1079, 720, 719, 360, 359, 0}},
      {filter(Hours::Night, {}, Links::Any, {}), {359, 0}},
      {filter(Hours::Morning, {}, Links::Any, {}), {719, 360}},
      {filter(Hours::Afternoon, {}, Links::Any, {}), {1079, 720}},
      {filter(Hours::Evening, {}, Links::Any, {}), {1439, 1080}},
      {filter(Hours::Any, "Safari", Links::Any, {}), {360, 0}},  // exact case
      {filter(Hours::Any, "", Links::Any, {}), {}},
      {filter(Hours::Any, {}, Links::Uploaded, {}), {1079, 360}},
      {filter(Hours::Any, {}, Links::NotUploaded, {}), {1439, 1080, 720, 719, 359, 0}},
      {filter(Hours::Any, {}, Links::Any, {"cat"}), {360}},
      {filter(Hours::Any, {}, Links::Any, {"quick", "fox"}), {719}},
      {filter(Hours::Any, {}, Links::Any, {"quick", "dog"}), {}},
      {filter(Hours::Any, {}, Links::Any, {"mail"}), {1079, 720, 719}},
      {filter(Hours::Afternoon, "Mail", Links::Uploaded, {"mail"}), {1079}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    for (uint32_t i : c.filter.matching(entries, {2025, 3, 10})) got.push_back((entries[i].id - day) / 60'000);
    EXPECT_EQ(got, c.minutes);
  }
}

// A long history is searched in parts side by side: the parts join into the
// one list a search capture by capture gives, newest first, and a search
// among the candidates of a wider word gives the same.
TEST(Matching, ALongHistorySearchedInPartsGivesTheSameList) {
  std::vector<Entry> entries;
  std::vector<uint64_t> want_all, want_narrow;
  for (uint64_t id = 1; id <= 20'011; ++id) {  // a count no number of parts divides evenly
    Entry e = entry(id);
    // The test for 7 comes first, so 35 gets "needle" and not "needles here". That is why the
    // narrow list below leaves out the multiples of 7.
    e.lookup += id % 7 == 0 ? "\nneedle" : id % 5 == 0 ? "\nneedles here" : "\nhay";
    entries.push_back(std::move(e));
  }
  // Counting down gives the expected order, as the highest id is the newest capture.
  for (uint64_t id = 20'011; id >= 1; --id) {
    if (id % 7 == 0 || id % 5 == 0) want_all.push_back(id);
    if (id % 7 != 0 && id % 5 == 0) want_narrow.push_back(id);
  }
  Filter wide;
  wide.words = {"needle"};
  // No days filter is set, so the result does not depend on today and an empty date will do.
  const std::vector<uint32_t> found = wide.matching(entries, {});
  EXPECT_EQ(ids(entries, found), want_all);
  Filter narrow;
  narrow.words = {"needles"};
  // A text with "needles" also holds "needle", so the narrow matches are all among the candidates.
  // That has to be true of any list handed to matching_among(), which looks no further.
  EXPECT_EQ(ids(entries, narrow.matching_among(entries, {}, found)), want_narrow);
}

TEST(Menus, MonthsAndApps) {
  TzScope tz(MIDNIGHT_DST);
  EXPECT_TRUE(history_filter::months({}).empty());
  EXPECT_TRUE(history_filter::apps({}).empty());
  // The entries are in order of time. In this zone 1 April 01:30 UTC is 31 March 23:30, and 1
  // January 02:59 UTC is 31 December 23:59, so both count for the month before the one their UTC
  // date names.
  std::vector<Entry> entries = {
      entry(utc_ms(2025, 3, 2), "Safari"),     entry(utc_ms(2025, 4, 1, 1, 30), "Mail"),  // 31 March local
      entry(utc_ms(2025, 5, 1, 12), "Safari"), entry(utc_ms(2025, 5, 20), "Mail"),
      entry(utc_ms(2025, 5, 31, 12), "Notes"), entry(utc_ms(2026, 1, 1, 2, 59), "Safari"),  // still 2025 local
      entry(utc_ms(2026, 1, 1, 3), "Mail"),    entry(utc_ms(2026, 1, 2), "b"),
      entry(utc_ms(2026, 1, 3), "B"),          entry(utc_ms(2026, 1, 4), ""),
  };
  // Newest month first, and months without captures, such as April, are left out.
  const std::vector<std::pair<Days, uint32_t>> months = {{Days::month_of(2026, 1), 4},
                                                         {Days::month_of(2025, 12), 1},
                                                         {Days::month_of(2025, 5), 3},
                                                         {Days::month_of(2025, 3), 2}};
  EXPECT_EQ(history_filter::months(entries), months);
  // The highest count comes first and equal counts go by the bytes of the name: the empty name,
  // then "B", "Notes" and "b". Names that differ only in case stay apart.
  const std::vector<std::pair<std::string, uint32_t>> apps = {{"Mail", 3}, {"Safari", 3}, {"", 1},
                                                              {"B", 1},    {"Notes", 1},  {"b", 1}};
  EXPECT_EQ(history_filter::apps(entries), apps);
}

TEST(Labels, DaysHoursLinks) {
  EXPECT_EQ(Days(Days::AnyDate).label(), "Any date");
  EXPECT_EQ(Days(Days::Today).label(), "Today");
  EXPECT_EQ(Days(Days::Yesterday).label(), "Yesterday");
  EXPECT_EQ(Days(Days::Last7).label(), "Last 7 days");
  EXPECT_EQ(Days(Days::Last30).label(), "Last 30 days");
  EXPECT_EQ(Days::month_of(2025, 3).label(), "March 2025");
  // A month number outside 1 to 12 has no name to show, so the label is empty.
  EXPECT_EQ(Days::month_of(2025, 0).label(), "");
  EXPECT_EQ(Days::month_of(2025, 3), Days::month_of(2025, 3));
  EXPECT_FALSE(Days::month_of(2025, 3) == Days::month_of(2024, 3));
  EXPECT_EQ(history_filter::label(Hours::Evening), "Evening");
  EXPECT_EQ(history_filter::hint(Hours::Evening), "18:00 to 00:00");
  // Any sets no limits, so there are no hours to tell.
  EXPECT_EQ(history_filter::hint(Hours::Any), "");
  EXPECT_EQ(history_filter::label(Links::Any), "Uploaded or not");
  EXPECT_EQ(history_filter::label(Links::NotUploaded), "Not uploaded");
}

TEST(Folding, Table) {
  struct Case {
    const char* text;
    const char* folded;
  };
  // A run of spaces and tabs becomes one space, and disappears between two CJK characters, but not
  // between a CJK and a Latin one. The ideographic space counts as a blank too. A line break stays
  // and keeps the blanks beside it. Letters are lowered one at a time without looking at their
  // neighbours, so the last sigma of a word becomes the ordinary σ. The dotted capital İ becomes
  // two characters, so a folded text can be longer than its source.
  const Case cases[] = {
      {"Hello   World", "hello world"},
      {"漢 字", "漢字"},
      {"漢  \t 字", "漢字"},
      {"漢 a", "漢 a"},
      {"a 漢", "a 漢"},
      {"ＡＢＣ", "abc"},
      {"ｈｅｌｌｏ！", "hello!"},
      {"漢\u3000字", "漢字"},
      {"a\u3000b", "a b"},
      {"  a", " a"},
      {"a  ", "a "},
      {"a\tb", "a b"},
      {"a\nb", "a\nb"},
      {"a \n b", "a \n b"},
      {"a\u00a0b", "a\u00a0b"},  // no other blank collapses
      {"\u0130stanbul", "i\u0307stanbul"},
      {"ΟΔΟΣ", "οδοσ"},
      {"カタ カナ", "カタカナ"},
      {"한국 어", "한국어"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(history_filter::fold(c.text), c.folded) << c.text;
  // The title-case letter ǅ is lowered as well, and ẞ becomes ß, not "ss".
  EXPECT_EQ(history_filter::lower("ÀÉÎ \u0130 ǅ ẞ"), "àéî i\u0307 ǆ ß");
}

TEST(Folding, WordMatches) {
  struct Case {
    const char* word;
    std::vector<std::string> words;
    bool matches;
  };
  // Punctuation at the ends of the read word is dropped first, which leaves nothing of "!!!". Then
  // one searched word inside it is enough. Only for a word purely of CJK characters does the
  // reverse count too, so 漢字仮 matches the longer 漢字仮名, while "abc" does not match "abcd". Folding
  // joins such characters across blanks, so a searched word can run past a single read word.
  const Case cases[] = {
      {"Hello,", {"ell"}, true},
      {"(漢字仮)", {"漢字仮名"}, true},
      {"(漢字仮)", {"字"}, true},
      {"abc", {"abcd"}, false},
      {"!!!", {"!"}, false},
      {"abc", {}, false},
      {"ＨＥＬＬＯ", {"xyz", "hell"}, true},
      {"«Straße»", {"straße"}, true},
      {"漢a", {"漢ab"}, false},  // not CJK only
      {"42.", {"42"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(history_filter::word_matches(c.word, c.words), c.matches) << c.word;
}

// The store searches a plain read text where it keeps it, without a folded
// copy; every word must match there exactly when it matches the fold.
TEST(Matching, ReadTextsFindTheWordsTheirFoldHolds) {
  // Most of these differ from their fold in some way a direct search has to allow for: runs of
  // blanks, letters whose lower case has another length in bytes, full-width letters, blanks
  // between CJK characters. The Kelvin sign lowers to a plain "k". One text starts with a byte
  // that is not valid UTF-8, and one is empty.
  const std::vector<std::string> texts = {
      "Hello   World",       "Total:\t42 EUR",
      "café Menu",           "ÜBERSICHT der Größe",
      "\u0130stanbul Trip",  "ｆｕｌｌ width",
      "漢 字 and 仮名",      "漢字 a 字",
      "Kelvin \u212A scale", "straße STRASSE",
      "a\u00a0b NBSP",       "Tab\tSeparated\nNext Line",
      "\xff bad byte",       "",
  };
  // The words are already in folded form, as the filter expects them. The empty one is there to
  // check that both ways of searching agree on it too.
  const std::vector<std::string> words = {
      "hello",          "world",           "o w",  "total:", "42",     "eur",  "café", "menu",   "übersicht", "größe",
      "i\u0307stanbul", "istanbul",        "full", "漢字",   "字",     "仮名", "k",    "kelvin", "straße",    "strasse",
      "a\u00a0b",       "separated\nnext", "tab",  "line",   "\u00e9", "xyz",  "",
  };
  history::History store;
  std::vector<Entry> folded;  // the same entries with the read text folded onto their lookup
  std::vector<std::pair<uint64_t, std::string>> read;
  for (size_t i = 0; i < texts.size(); ++i) {
    store.entries.push_back(entry(1000 + i));
    read.emplace_back(1000 + i, texts[i]);
  }
  // The texts find their entries by id, so the entries must be in the store first.
  history::apply(store, history::Event::Texts{read});
  // Works on a copy of each entry, leaving the store's own as they are.
  for (Entry e : store.entries) {
    e.lookup = history::searchable(e, store.texts);
    // Without its read text the copy can be found through the lookup alone. Otherwise both sides
    // of the comparison would search the same way and prove nothing.
    e.read = {};
    folded.push_back(std::move(e));
  }
  for (const std::string& word : words) {
    Filter f;
    f.words = {word};
    EXPECT_EQ(ids(store.entries, f.matching(store.entries, {})), ids(folded, f.matching(folded, {}))) << word;
  }
  Filter both;
  both.words = {"hello", "world"};
  // Only the first text holds both words, and its id is 1000.
  EXPECT_EQ(ids(store.entries, both.matching(store.entries, {})), std::vector<uint64_t>{1000});
  // A plain text is held once: the entry reads the store's copy.
  EXPECT_EQ(store.entries[0].read.data(), store.texts.at(1000).data());
  EXPECT_EQ(store.entries[0].search_text(), history::searchable(store.entries[0], store.texts));
  const history::History copy = store;
  // The copied entry has to point at the text in its own store. If it still pointed at the first
  // store's text, it would be left dangling once that store is gone.
  EXPECT_EQ(copy.entries[0].read.data(), copy.texts.at(1000).data());
}

// A word is found wherever it lies in a text, in either case, and a text
// that holds only a part of it or its bytes apart is passed over: texts of
// every length up to a few hundred bytes, from few letters so that most
// places look like the start of the word.
TEST(Matching, AWordIsFoundWhereverItLiesInAText) {
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  const std::string letters = "qQuUiIzZ a";
  history::History store;
  std::vector<std::pair<uint64_t, std::string>> read;
  for (uint64_t i = 0; i < 3000; ++i) {
    std::string text;
    // Lengths go from 0 to 299, ten texts of each. Where i is a multiple of 97 the text is made of
    // é alone, two bytes at a time, and can end one byte over.
    const size_t length = i % 300;
    while (text.size() < length) text += i % 97 == 0 ? "\u00e9" : std::string(1, letters[rng() % letters.size()]);
    store.entries.push_back(entry(1000 + i));
    read.emplace_back(1000 + i, std::move(text));
  }
  history::apply(store, history::Event::Texts{read});
  for (const std::string word : {"q", "qu", "quiz", "zaq", "uiziq", "\u00e9", "q\u00e9", "quizquiz"}) {
    std::vector<uint64_t> want;
    // The expected list comes from a plain find in the folded text, walked from the end to give
    // the newest first.
    for (auto it = read.rbegin(); it != read.rend(); ++it)
      if (history_filter::fold(it->second).find(word) != std::string::npos) want.push_back(it->first);
    Filter f;
    f.words = {word};
    EXPECT_EQ(ids(store.entries, f.matching(store.entries, {})), want) << word;
  }
}

// A filter narrows another when nothing it passes can fail the other: a
// longer word, more words, a menu value set where the other has none. A
// changed or cleared menu value, a shorter or changed word does not narrow.
TEST(Matching, NarrowingFilters) {
  // The defaults set no menu filter, so a row names only what it changes.
  auto with = [](std::vector<std::string> words, Days days = Days(Days::AnyDate), Hours hours = Hours::Any,
                 Links links = Links::Any, std::optional<std::string> app = std::nullopt) {
    Filter f;
    f.words = std::move(words);
    f.days = days;
    f.hours = hours;
    f.links = links;
    f.app = std::move(app);
    return f;
  };
  struct Case {
    Filter wider, narrower;
    bool narrows;
  };
  // Each word of the wider filter has to lie inside some word of the narrower one: "ex" and "it"
  // both lie in "exit", but "exit" is not in "eit". An empty word rules nothing out and can be
  // dropped. Last7 lies within Last30 and still gives false: that only forgoes a shortcut, whereas
  // a wrong true would lose matches. An app of "" is a value that is set, so clearing it widens
  // the search.
  const Case cases[] = {
      {with({}), with({"e"}), true},
      {with({"e"}), with({"ex"}), true},
      {with({"ex"}), with({"e"}), false},
      {with({"ex"}), with({"tex"}), true},  // typed in front
      {with({"exit"}), with({"eit"}), false},
      {with({"exit"}), with({"exit", "2025"}), true},
      {with({"exit", "2025"}), with({"exit"}), false},
      {with({"exit", "2025"}), with({"2025", "exit"}), true},
      {with({"exit", "2025"}), with({"exit2025"}), true},  // one word holds both
      {with({"ex", "it"}), with({"exit"}), true},
      {with({"ex", "ex"}), with({"ex"}), true},
      {with({""}), with({}), true},
      {with({"e"}), with({"e"}, Days(Days::Today)), true},
      {with({"e"}, Days(Days::Today)), with({"e"}), false},
      {with({"e"}, Days(Days::Today)), with({"ex"}, Days(Days::Yesterday)), false},
      {with({}, Days::month_of(2025, 3)), with({"e"}, Days::month_of(2025, 3)), true},
      {with({}, Days::month_of(2025, 3)), with({}, Days::month_of(2024, 3)), false},
      {with({}, Days(Days::Last30)), with({}, Days(Days::Last7)), false},  // kept to equal values
      {with({}), with({}, Days(Days::AnyDate), Hours::Night), true},
      {with({}, Days(Days::AnyDate), Hours::Night), with({}, Days(Days::AnyDate), Hours::Morning), false},
      {with({}), with({}, Days(Days::AnyDate), Hours::Any, Links::Uploaded), true},
      {with({}, Days(Days::AnyDate), Hours::Any, Links::Uploaded), with({}), false},
      {with({}), with({}, Days(Days::AnyDate), Hours::Any, Links::Any, "Mail"), true},
      {with({}, Days(Days::AnyDate), Hours::Any, Links::Any, "Mail"),
       with({}, Days(Days::AnyDate), Hours::Any, Links::Any, "Files"), false},
      {with({}, Days(Days::AnyDate), Hours::Any, Links::Any, ""),
       with({}, Days(Days::AnyDate), Hours::Any, Links::Any, std::nullopt), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.narrower.narrows(c.wider), c.narrows)
        << fmt::format("[{}] -> [{}]", fmt::join(c.wider.words, " "), fmt::join(c.narrower.words, " "));
  }
}

// A search among the entries of a wider filter's list finds what a search
// of all of them finds, whichever filter narrows it.
TEST(Matching, AmongAWiderListAsAmongAll) {
  std::vector<Entry> entries;
  const char* apps[] = {"Mail", "Files", ""};
  for (uint64_t i = 0; i < 40; ++i) {
    // The steps are 83 minutes and 20 seconds, so 40 entries cover over two days and fall in each
    // part of the day, whatever the local zone. They start on 14 November 2023 and stay within
    // that month.
    Entry e =
        entry(1'700'000'000'000 + i * 5'000'000, apps[i % 3], i % 4 ? std::nullopt : std::optional<std::string>("u"));
    e.title = i % 2 ? "exit report" : "export";
    // The title was set after entry() had filled the lookup, so it has to be built again for the
    // title's words to be found.
    e.lookup = e.lookup_text();
    entries.push_back(e);
  }
  Filter wide;
  wide.words = {"ex"};
  const std::vector<uint32_t> candidates = wide.matching(entries, {});
  for (auto change : std::vector<std::function<void(Filter&)>>{
           [](Filter& f) { f.words = {"exi"}; },
           [](Filter& f) {
             f.words = {"ex", "report"};
           },
           [](Filter& f) { f.app = "Mail"; }, [](Filter& f) { f.links = Links::Uploaded; },
           [](Filter& f) { f.hours = Hours::Night; }, [](Filter& f) { f.days = Days::month_of(2023, 11); }}) {
    // Starting from the wide filter, each change adds one condition or replaces "ex" by a longer
    // word that contains it.
    Filter narrow = wide;
    change(narrow);
    // Two empty lists would be equal without showing anything. The next check confirms what
    // matching_among() relies on, that the candidates hold all the matches.
    ASSERT_FALSE(narrow.matching(entries, {}).empty());
    ASSERT_TRUE(narrow.narrows(wide));
    EXPECT_EQ(narrow.matching_among(entries, {}, candidates), narrow.matching(entries, {}));
  }
}
