// The History page's state rules: the shown list, selection, ranges,
// keyboard movement, revealing, the menus' rows and the grid's geometry.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "windows/history_model.h"

namespace {

using history::Entry;
using history::History;
using namespace history_model;

constexpr Date TODAY{2025, 6, 10};
const auto T0 = Clock::time_point() + std::chrono::hours(1);

// Captures 1..n (id = position in age order), apps cycling through `apps`.
History make(size_t n, std::vector<std::string> apps = {"Files"}) {
  History h;
  // Entries are stored oldest first while the shown list runs newest first, so of five captures
  // position 0 shows id 5. `apps` must not be empty, because its size is the divisor below.
  for (size_t i = 1; i <= n; ++i) {
    Entry e;
    e.id = i;
    e.path = fmt::format("/shots/{}.png", i);
    e.app = apps[(i - 1) % apps.size()];
    e.lookup = e.lookup_text();
    h.entries.push_back(e);
  }
  h.generation = 1;
  return h;
}

std::vector<Id> shown_ids(const State& s, const History& h) {
  std::vector<Id> out;
  // Each index stays below shown_count, so the result of at_position is dereferenced without a
  // check.
  for (size_t i = 0; i < shown_count(s, h); ++i) out.push_back(at_position(s, h, i)->id);
  return out;
}

TEST(HistoryModel, ColumnsFollowTheWindowWidth) {
  struct Case {
    int width, grid;
    size_t columns;
  };
  // The expected grid widths are 46% of the window width, rounded to nearest: 734 gives 337.64, so
  // 338. Columns are added at grid widths 338, 498 and 658, which are 160 apart, and a window only
  // 10 wide still gets one column.
  for (const Case& c : {Case{733, 337, 1}, Case{734, 338, 2}, Case{1081, 497, 2}, Case{1082, 498, 3},
                        Case{1180, 543, 3}, Case{1430, 658, 4}, Case{3000, 1380, 8}, Case{10, 5, 1}}) {
    const Columns got = columns_for(c.width);
    EXPECT_EQ(got.grid_width, c.grid) << c.width;
    EXPECT_EQ(got.columns, c.columns) << c.width;
  }
  // Both results are whole rows: 14 rows of 8 and 6 rows of 3. row_count rounds up, so 5 cells in
  // 3 columns take 2 rows.
  EXPECT_EQ(visible_cells(8, 2000), 112u);
  EXPECT_EQ(visible_cells(3, 780), 18u);
  EXPECT_EQ(row_count(5, 3), 2u);
  EXPECT_EQ(row_count(0, 3), 0u);
}

TEST(HistoryModel, TextsAndCounts) {
  for (auto [n, text] :
       {std::pair{0ull, "0"}, {999ull, "999"}, {1000ull, "1,000"}, {12345ull, "12,345"}, {1234567ull, "1,234,567"}})
    EXPECT_EQ(grouped(n), text);
  State s = initial(std::nullopt, T0);
  EXPECT_EQ(count_text(s, make(1)), "1 capture");
  History big = make(1234, {"Files", "Mail", "Term"});
  EXPECT_EQ(count_text(s, big), "1,234 captures");
  // The three apps repeat in order, so Mail has ids 2, 5, 8 and so on up to 1232, which makes
  // (1232 - 2) / 3 + 1 = 411 captures.
  s.filter.app = "Mail";
  refresh(s, big, TODAY);
  EXPECT_EQ(count_text(s, big), "411 of 1,234");
  EXPECT_EQ(picked_rows(2)[0].second, "Copy 2 images");
  EXPECT_EQ(search_words("  Foo   bar  "), (std::vector<std::string>{"foo", "bar"}));
}

TEST(HistoryModel, ActiveFallsBackToTheNewestShown) {
  History h = make(5, {"A", "B"});  // 1 A, 2 B, 3 A, 4 B, 5 A
  State s = initial(std::nullopt, T0);
  refresh(s, h, TODAY);
  EXPECT_EQ(shown_ids(s, h), (std::vector<Id>{5, 4, 3, 2, 1}));
  EXPECT_EQ(active_id(s, h), 5u);
  // Capture 2 belongs to B, so filtering by A takes the active capture out of the list. active_id
  // then answers with the newest one shown, and filter_changed points scroll_to at it.
  s.active = 2;
  s.filter.app = "A";
  filter_changed(s, h, TODAY);
  EXPECT_EQ(shown_ids(s, h), (std::vector<Id>{5, 3, 1}));
  EXPECT_EQ(active_id(s, h), 5u);  // 2 is hidden
  EXPECT_EQ(s.scroll_to, 5u);
  s.filter.app = "nobody";
  filter_changed(s, h, TODAY);
  EXPECT_FALSE(active_id(s, h));
  EXPECT_EQ(shown_count(s, h), 0u);
}

TEST(HistoryModel, ThePicturedCaptureStaysListedUntilTheFiltersChange) {
  History h = make(4);
  h.entries[2].url = std::nullopt;
  State s = initial(std::nullopt, T0);
  s.filter.links = Links::NotUploaded;
  filter_changed(s, h, TODAY);
  // Capture 3 gains a link below and so stops matching NotUploaded. refresh still lists it because
  // it is the pictured one; filter_changed makes no such exception and drops it.
  s.pictured = 3;
  h.entries[2].url = "https://i.example/3.png";
  ++h.generation;
  refresh(s, h, TODAY);
  EXPECT_EQ(shown_ids(s, h), (std::vector<Id>{4, 3, 2, 1}));
  filter_changed(s, h, TODAY);
  EXPECT_EQ(shown_ids(s, h), (std::vector<Id>{4, 2, 1}));
}

TEST(HistoryModel, ClickRules) {
  History h = make(6);  // shown 6 5 4 3 2 1
  struct Case {
    const char* what;
    std::optional<Id> active, anchor;
    std::set<Id> picked;
    Id clicked;
    bool command, shift;
    std::set<Id> want;
    Id want_anchor;
  };
  // A command click with nothing picked first takes in the active capture, so 6 active and 3
  // clicked give {6, 3}, and the anchor moves to the clicked one. A shift click picks the whole
  // run from the anchor and leaves the anchor alone: 5 to 2 gives {5, 4, 3, 2}. With command as
  // well, the run 6 to 5 joins the earlier pick {1} instead of replacing it. Anchor 99 is not in
  // the list, so there is no run to take and only the clicked capture is picked.
  const Case cases[] = {
      {"plain", 6, 6, {5, 4}, 3, false, false, {}, 3},
      {"command picks the active one too", 6, 6, {}, 3, true, false, {6, 3}, 3},
      {"command on the active one alone", 6, 6, {}, 6, true, false, {}, 6},
      {"command toggles out", 6, 6, {6, 3, 2}, 3, true, false, {6, 2}, 3},
      {"shift from the anchor", 4, 5, {}, 2, false, true, {5, 4, 3, 2}, 5},
      {"shift without anchor starts at the active", 4, std::nullopt, {}, 2, false, true, {4, 3, 2}, 4},
      {"command shift adds", 4, 6, {1}, 5, true, true, {6, 5, 1}, 6},
      {"shift from a missing anchor picks the clicked", 4, 99, {}, 2, false, true, {2}, 99},
  };
  for (const Case& c : cases) {
    State s = initial(std::nullopt, T0);
    refresh(s, h, TODAY);
    s.active = c.active;
    s.anchor = c.anchor;
    s.picked = c.picked;
    // Each case starts with an upload question pending and a menu open. Any click here closes the
    // menu, but only a plain one withdraws the question.
    s.upload_asked = 7;
    s.capture_menu.emplace(1, QPoint());
    click(s, h, c.clicked, c.command, c.shift, T0 + std::chrono::seconds(1));
    EXPECT_EQ(s.picked, c.want) << c.what;
    EXPECT_EQ(s.anchor, c.want_anchor) << c.what;
    EXPECT_EQ(s.active, c.clicked) << c.what;
    EXPECT_FALSE(s.capture_menu) << c.what;
    EXPECT_EQ(s.upload_asked.has_value(), c.command || c.shift) << c.what;
  }
}

TEST(HistoryModel, KeyboardMovement) {
  History h = make(5);  // 3 columns: row 0 = 5 4 3, row 1 = 2 1
  struct Case {
    Id from;
    long delta;
    std::optional<Id> to;  // none: nothing moves
  };
  // By position, ids 5 4 3 2 1 stand at 0 to 4. From 3, at position 2, a step of 3 reaches 5, past
  // the end; a row does lie below, so the move stops at position 4, id 1. From 2, already in the
  // last row, the same step is refused and the active capture stays.
  const Case cases[] = {
      {3, 3, 1},  // down into the short last row lands on the last capture
      {4, 3, 1},
      {5, 3, 2},              // straight down
      {2, 3, std::nullopt},   // on the last row
      {5, -3, std::nullopt},  // up on the first row
      {5, -1, std::nullopt},  // left of the newest
      {1, 1, std::nullopt},   // right of the oldest
      {2, -3, 5},
  };
  for (const Case& c : cases) {
    // The state is not refreshed before the move, so move_selection has to work from `h` and TODAY
    // without a list prepared by the caller.
    State s = initial(std::nullopt, T0);
    s.columns = 3;
    s.active = c.from;
    bool hurry = true;
    const bool moved = move_selection(s, h, c.delta, false, TODAY, T0 + std::chrono::seconds(1), &hurry);
    EXPECT_EQ(moved, c.to.has_value()) << c.from << " " << c.delta;
    EXPECT_EQ(s.active, c.to.value_or(c.from)) << c.from << " " << c.delta;
    if (c.to) {
      EXPECT_EQ(s.scroll_to, c.to);
    }
  }
  // Shift extends from the anchor; a plain move resets the pick.
  State s = initial(5, T0);
  s.columns = 3;
  bool hurry = false;
  move_selection(s, h, 1, true, TODAY, T0 + std::chrono::seconds(1), &hurry);
  move_selection(s, h, 1, true, TODAY, T0 + std::chrono::seconds(2), &hurry);
  EXPECT_EQ(s.picked, (std::set<Id>{5, 4, 3}));
  // The two shift moves went from 5 to 3, so this plain step lands on 2, which also becomes the
  // new anchor.
  move_selection(s, h, 1, false, TODAY, T0 + std::chrono::seconds(3), &hurry);
  EXPECT_TRUE(s.picked.empty());
  EXPECT_EQ(s.anchor, 2u);
  // One column: Down on the last capture does nothing.
  State one = initial(1, T0);
  EXPECT_FALSE(move_selection(one, h, 1, false, TODAY, T0, &hurry));
}

TEST(HistoryModel, HurryingWhenTheSelectionRaces) {
  State s = initial(std::nullopt, T0);
  // The changes come 500, 100 and 300 ms after the time before them, counting from T0, and only
  // the 100 ms gap counts as hurrying. Selecting 2 again returns false and leaves select_count at
  // 2.
  EXPECT_FALSE(select(s, 1, T0 + std::chrono::milliseconds(500)));
  EXPECT_TRUE(select(s, 2, T0 + std::chrono::milliseconds(600)));
  EXPECT_TRUE(s.hurrying);
  EXPECT_FALSE(select(s, 2, T0 + std::chrono::milliseconds(650)));  // the same capture: no change
  EXPECT_EQ(s.select_count, 2u);
  EXPECT_FALSE(select(s, 3, T0 + std::chrono::milliseconds(900)));
  EXPECT_FALSE(s.hurrying);
}

TEST(HistoryModel, RevealClearsFiltersOnlyWhenTheyHideTheCapture) {
  History h = make(4, {"A", "B"});
  State s = initial(std::nullopt, T0);
  s.filter.app = "A";
  s.filter.words = {"a"};
  filter_changed(s, h, TODAY);
  s.picked = {1, 3};
  // The result says whether filters had to be cleared, not whether the capture was found. Capture
  // 3 is an A and already shown, so the filters stay, though the pick is still emptied; capture 2
  // is a B and forces them off.
  EXPECT_FALSE(reveal(s, h, 3, TODAY));
  EXPECT_EQ(s.filter.app, "A");
  EXPECT_EQ(s.active, 3u);
  EXPECT_TRUE(s.picked.empty());
  EXPECT_TRUE(reveal(s, h, 2, TODAY));
  EXPECT_FALSE(filter_active(s.filter));
  EXPECT_EQ(s.active, 2u);
  EXPECT_EQ(s.scroll_to, 2u);
  EXPECT_FALSE(reveal(s, h, std::nullopt, TODAY));
}

TEST(HistoryModel, PickedEntriesSkipHiddenOnes) {
  History h = make(5, {"A", "B"});
  State s = initial(std::nullopt, T0);
  // No capture has id 77, so it adds nothing to the three entries found.
  s.picked = {1, 2, 3, 77};
  refresh(s, h, TODAY);
  EXPECT_EQ(picked_entries(s, h).size(), 3u);
  s.filter.app = "B";
  // The filter was set directly instead of through filter_changed, and neither the history nor the
  // date has changed. Clearing the record of the last refresh makes the next one rebuild the list.
  s.refreshed.reset();
  refresh(s, h, TODAY);
  auto e = picked_entries(s, h);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].id, 2u);
  // Picking all replaces the old pick with the shown captures, so 1, 3 and 77 drop out.
  pick_all(s, h, TODAY);
  EXPECT_EQ(s.picked, (std::set<Id>{2, 4}));
}

TEST(HistoryModel, MenuRowsAreCappedAndMarked) {
  std::vector<std::string> apps;
  for (int i = 0; i < 70; ++i) apps.push_back(fmt::format("app{:02}", i));
  apps.push_back("");
  // Each of the 71 names gets two captures, so the counts tie and the names decide the order. The
  // 61 rows are "Any app" and 60 of those names.
  History h = make(71 * 2, apps);
  const auto rows = menu_rows(Menu::App, h.entries);
  ASSERT_EQ(rows.size(), 61u);
  EXPECT_EQ(rows[0].label, "Any app");
  EXPECT_EQ(rows[1].label, "No app");  // the empty name sorts first among equals
  EXPECT_EQ(rows[1].detail, "2");
  State s = initial(std::nullopt, T0);
  EXPECT_TRUE(is_current(s.filter, rows[0].choice));
  // "No app" is a filter of its own, distinct from having none: it leaves 2 of the 142 captures,
  // where "Any app" would show them all.
  choose(s, h, rows[1].choice, TODAY);
  EXPECT_EQ(s.filter.app, "");
  EXPECT_EQ(shown_count(s, h), 2u);
  EXPECT_EQ(pill_label(Menu::App, s.filter), "No app");
  EXPECT_TRUE(is_current(s.filter, rows[1].choice));
  const auto time = menu_rows(Menu::Time, h.entries);
  ASSERT_EQ(time.size(), 5u);
  EXPECT_EQ(time[1].label, "Morning");
  EXPECT_EQ(time[1].detail, "06:00 to 12:00");
  EXPECT_EQ(menu_rows(Menu::Uploaded, h.entries)[0].label, "Uploaded or not");
  EXPECT_EQ(menu_rows(Menu::Date, h.entries).size(), 5u + 1);  // every capture is in January 1970
}

TEST(HistoryModel, SearchWordsOnlyChangeOnNewWords) {
  History h = make(3);
  State s = initial(std::nullopt, T0);
  s.picked = {1, 2};
  EXPECT_TRUE(search_edited(s, h, " Foo  bar ", TODAY));
  EXPECT_EQ(s.filter.words, (std::vector<std::string>{"foo", "bar"}));
  EXPECT_TRUE(s.picked.empty());
  s.picked = {1, 2};
  // This text differs from the last only by a trailing space and splits into the same words, so
  // nothing is filtered again and the pick survives.
  EXPECT_FALSE(search_edited(s, h, " Foo  bar  ", TODAY));
  EXPECT_EQ(s.picked.size(), 2u);
}

}  // namespace
