// The History page's state and the rules that change it: the shown list
// under the filters, the active and picked captures, ranges, keyboard
// movement, revealing, the filter menus' rows and the grid's geometry. Plain
// data and free functions; the page view owns one and re-renders from it.
#pragma once
#include <QPoint>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "library/history.h"
#include "library/history_filter.h"
#include "windows/zoom.h"

namespace history_model {

using Id = uint64_t;
using Clock = std::chrono::steady_clock;
using history_filter::Date;
using history_filter::Days;
using history_filter::Hours;
using history_filter::Links;

// The filter menus, numbered as their pills' element ids.
enum class Menu : uint8_t { Date = 0, Time = 1, App = 2, Uploaded = 3 };

// What a menu row applies.
struct Choice {
  enum Kind { Days, Hours, App, Links } kind = Days;
  history_filter::Days days{};
  history_filter::Hours hours = history_filter::Hours::Any;
  std::optional<std::string> app{};
  history_filter::Links links = history_filter::Links::Any;
  bool operator==(const Choice&) const = default;
};

struct MenuRow {
  Choice choice;
  std::string label;
  std::string detail;  // may be empty
};

struct State {
  std::optional<Id> active, anchor;
  std::set<Id> picked;  // may hold captures that are not shown
  std::optional<size_t> upload_asked;
  std::optional<Id> pictured, scroll_to, delete_asked, looked_for;
  std::optional<std::pair<Id, bool>> file_known;      // (capture, its file exists)
  std::optional<std::pair<Id, QPoint>> capture_menu;  // (capture, window point)
  history_filter::Filter filter;
  std::optional<std::pair<Menu, std::vector<MenuRow>>> filter_menu;
  std::optional<std::pair<Menu, QPoint>> menu_closed_at;
  std::optional<std::vector<uint32_t>> shown;  // entry indices, newest first; none = all
  std::optional<std::pair<uint64_t, Date>> refreshed;
  std::optional<std::string> notice;
  uint64_t say_count = 0;
  Clock::time_point last_select = Clock::now();
  uint64_t select_count = 0;
  bool hurrying = false;
  size_t columns = 1;
  std::optional<zoom::Zoom> zoom;
};

// The state a new page starts in, revealing `reveal`.
State initial(std::optional<Id> reveal, Clock::time_point now);

// Whether any part of the filter differs from its first value.
bool filter_active(const history_filter::Filter& filter);

// Recomputes the shown list when the history's generation or the date moved
// (or a filter change cleared the key). Slow filters (over 4 ms) are logged.
void refresh(State& s, const history::History& h, Date today);

size_t shown_count(const State& s, const history::History& h);
// The entry at display position `i` (0 = newest shown).
const history::Entry* at_position(const State& s, const history::History& h, size_t i);
std::optional<size_t> position_of(const State& s, const history::History& h, Id id);
std::optional<Id> active_id(const State& s, const history::History& h);
const history::Entry* chosen(const State& s, const history::History& h);
// Like chosen, but none when this capture's file is known to be missing.
const history::Entry* chosen_with_file(const State& s, const history::History& h);
// Whether the file of capture `id` counts as usable (not known missing).
bool has_file(const State& s, Id id);
std::set<Id> ids_between(const State& s, const history::History& h, Id a, Id b);
// The picked captures that are shown, ascending id.
std::vector<history::Entry> picked_entries(const State& s, const history::History& h);

// Makes `id` active. True when a hurry check should be started for the new
// select_count (the change came under 150 ms after the last one).
bool select(State& s, Id id, Clock::time_point now);
// A mouse click on a grid cell with its modifier keys; the return as select's.
bool click(State& s, const history::History& h, Id id, bool command, bool shift, Clock::time_point now);
// Moves the active capture by `delta` positions; false when nothing moved.
// `hurry` tells whether a hurry check should start.
bool move_selection(State& s, const history::History& h, long delta, bool extend, Date today, Clock::time_point now,
                    bool* hurry);
void pick_all(State& s, const history::History& h, Date today);
// Closes both menus and forgets a pending take-down.
void put_menus_away(State& s);
// The common tail of every filter change.
void filter_changed(State& s, const history::History& h, Date today);
// Resets every filter value and closes the filter menu (the page empties the
// search field), then filter_changed.
void clear_filters(State& s, const history::History& h, Date today);
// Makes `id` visible and active; the filters are cleared when they hide it.
// True when they were cleared (the page then empties the search field).
bool reveal(State& s, const history::History& h, std::optional<Id> id, Date today);
// Folded search words of a search text.
std::vector<std::string> search_words(std::string_view text);
// Applies the words of the search field; true when they changed.
bool search_edited(State& s, const history::History& h, std::string_view text, Date today);
// Applies a menu row's choice (closing the menu).
void choose(State& s, const history::History& h, const Choice& choice, Date today);
bool is_current(const history_filter::Filter& filter, const Choice& choice);

// ---- Menus and texts ----

std::string app_label(const std::string& name);
// "1,234,567".
std::string grouped(uint64_t n);
// The actions on two or more picked captures; the number is in their element ids.
enum class Picked { CopyImages = 0, CopyLinks = 1, Upload = 2, ClearSelection = 3 };
std::vector<std::pair<Picked, std::string>> picked_rows(size_t count);
std::vector<MenuRow> menu_rows(Menu menu, const std::vector<history::Entry>& entries);
std::string pill_label(Menu menu, const history_filter::Filter& filter);
bool pill_set(Menu menu, const history_filter::Filter& filter);
// "3 captures", "1 capture", "3 of 1,234".
std::string count_text(const State& s, const history::History& h);

// ---- Grid geometry ----

inline constexpr int ROW_HEIGHT = 158;
inline constexpr int CELL_HEIGHT = 148;
inline constexpr int ROW_PADDING = 14;
inline constexpr int CELL_GAP = 10;

struct Columns {
  int grid_width;
  size_t columns;
};
// The grid column's width and its column count for a window content width.
Columns columns_for(int window_width);
// The cells that fit in a window of this content height, with a row to spare.
size_t visible_cells(size_t columns, int window_height);
size_t row_count(size_t shown, size_t columns);

}  // namespace history_model
