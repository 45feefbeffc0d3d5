/*
 * Works out which captures the History page lists and applies clicks, key moves and filter changes
 * to its State. A filtered list holds indices into the id-sorted entries in descending order, so
 * display position 0 is the newest; without a filter the position is the mirrored index and no
 * list is kept. Those indices hold for one generation of the history, so refresh has to run after
 * a history, date or filter change before positions are read. Nothing here draws: results go back
 * through State and return values, and the page renders from them.
 */
#include "windows/history_model.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/duration.h"
#include "services/log.h"

namespace history_model {

using history::Entry;
using history::History;

namespace {
// The index of capture `id` among the id-sorted entries.
std::optional<uint32_t> index_of(const History& h, Id id) {
  // Relies on the entries being sorted by ascending id. The search stops at the first id not below
  // the wanted one, so the equality check is what tells a removed capture from its neighbour.
  auto it = std::lower_bound(h.entries.begin(), h.entries.end(), id, [](const Entry& e, Id v) { return e.id < v; });
  if (it == h.entries.end() || it->id != id) return std::nullopt;
  return uint32_t(it - h.entries.begin());
}

// The most lists State::searched keeps: a word typed and taken back again.
constexpr size_t KEPT_SEARCHES = 8;

// The entries that pass `filter`: a kept list of the same filter, else a
// search among the entries of the shortest kept list it narrows, else among
// them all. The list is kept for the keystrokes that follow.
std::vector<uint32_t> search(std::vector<Searched>& kept, const history_filter::Filter& filter, const History& h,
                             Date today) {
  // The kept lists hold indices, which mean other captures once the entries change, and a relative
  // choice such as Today matches other captures once the date moves. Such lists are dropped before
  // any lookup.
  std::erase_if(kept, [&](const Searched& k) { return k.generation != h.generation || !(k.today == today); });
  auto same = std::find_if(kept.begin(), kept.end(), [&](const Searched& k) { return k.filter == filter; });
  if (same != kept.end()) {
    // A hit on A in [A, B, C] leaves [B, C, A], so the front is the list unused for longest, the
    // one evicted below.
    std::rotate(same, same + 1, kept.end());  // the newest last
    return kept.back().list;
  }
  // Searching inside a kept list is right only if it already holds every match of the new filter,
  // which is what narrows must guarantee. The shortest such list leaves the fewest entries to
  // test.
  const Searched* wider = nullptr;
  for (const Searched& k : kept)
    if (filter.narrows(k.filter) && (!wider || k.list.size() < wider->list.size())) wider = &k;
  std::vector<uint32_t> list =
      wider ? filter.matching_among(h.entries, today, wider->list) : filter.matching(h.entries, today);
  if (kept.size() >= KEPT_SEARCHES) kept.erase(kept.begin());
  kept.push_back({filter, h.generation, today, list});
  return list;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

// The revealed capture is active, range anchor and scroll target at once. Starting last_select at
// `now` means a select within 150 ms of opening already counts as hurried.
State initial(std::optional<Id> reveal, Clock::time_point now) {
  State s;
  s.active = s.anchor = s.scroll_to = reveal;
  s.last_select = now;
  return s;
}

// The app is tested for presence, not for text: an empty app name is a real choice, shown as "No
// app".
bool filter_active(const history_filter::Filter& f) {
  return !f.words.empty() || f.app || !(f.days == Days(Days::AnyDate)) || f.hours != Hours::Any ||
         f.links != Links::Any;
}

void refresh(State& s, const History& h, Date today) {
  if (s.refreshed && s.refreshed->first == h.generation && s.refreshed->second == today) return;
  // Read before the key is overwritten. It is false on the first run and after filter_changed
  // cleared the key, and then the pictured capture gets no exemption from the filter.
  const bool again = s.refreshed.has_value();
  s.refreshed = {h.generation, today};
  if (!filter_active(s.filter)) {
    s.shown.reset();
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  std::vector<uint32_t> list = search(s.searched, s.filter, h, today);
  const auto took = std::chrono::steady_clock::now() - started;
  if (took > std::chrono::milliseconds(4))
    paths::log(fmt::format("filtering {} captures down to {} took {}", h.entries.size(), list.size(),
                           base::format_duration(took)));
  // The pictured capture stays listed when a change of its own (a link, a
  // take-down, read text) made it stop matching, until the filters change.
  if (again && s.pictured) {
    if (auto index = index_of(h, *s.pictured)) {
      // The list runs downwards, hence std::greater. For index 6 in {9, 5, 2} the search stops at
      // 5, and inserting there gives {9, 6, 5, 2}. The copy kept in s.searched stays as the filter
      // made it.
      auto at = std::lower_bound(list.begin(), list.end(), *index, std::greater<uint32_t>());
      if (at == list.end() || *at != *index) list.insert(at, *index);
    }
  }
  s.shown = std::move(list);
}

size_t shown_count(const State& s, const History& h) { return s.shown ? s.shown->size() : h.entries.size(); }

const Entry* at_position(const State& s, const History& h, size_t i) {
  if (i >= shown_count(s, h)) return nullptr;
  // Without a filter the entries are read backwards: with 5 entries position 0 is index 4. The
  // bounds check after it covers a shown list that is older than the entries.
  const size_t index = s.shown ? (*s.shown)[i] : h.entries.size() - 1 - i;
  return index < h.entries.size() ? &h.entries[index] : nullptr;
}

// The inverse of at_position: index 5 in a shown list {9, 6, 5, 2} is position 2. None means the
// capture is either gone from the history or hidden by the filters.
std::optional<size_t> position_of(const State& s, const History& h, Id id) {
  const auto index = index_of(h, id);
  if (!index) return std::nullopt;
  if (!s.shown) return h.entries.size() - 1 - *index;
  auto at = std::lower_bound(s.shown->begin(), s.shown->end(), *index, std::greater<uint32_t>());
  if (at == s.shown->end() || *at != *index) return std::nullopt;
  return size_t(at - s.shown->begin());
}

// Falls back on the newest shown capture without writing s.active, so a capture hidden for a while
// becomes active again once it is listed. None only when nothing is shown.
std::optional<Id> active_id(const State& s, const History& h) {
  if (s.active && position_of(s, h, *s.active)) return s.active;
  if (const Entry* newest = at_position(s, h, 0)) return newest->id;
  return std::nullopt;
}

const Entry* chosen(const State& s, const History& h) {
  const auto id = active_id(s, h);
  return id ? h.find(*id) : nullptr;
}

// An answer about another capture says nothing about this one, so the file counts as present until
// a check of this very id said otherwise.
bool has_file(const State& s, Id id) { return !(s.file_known && s.file_known->first == id && !s.file_known->second); }

const Entry* chosen_with_file(const State& s, const History& h) {
  const Entry* e = chosen(s, h);
  return e && has_file(s, e->id) ? e : nullptr;
}

std::set<Id> ids_between(const State& s, const History& h, Id a, Id b) {
  const auto pa = position_of(s, h, a), pb = position_of(s, h, b);
  // A range needs both ends on display. When the anchor has been filtered out, just the capture
  // aimed at is left.
  if (!pa || !pb) return {b};
  std::set<Id> out;
  // Both ends are included and either may come first: positions 5 and 2 give the four ids at 2 to
  // 5.
  for (size_t i = std::min(*pa, *pb); i <= std::max(*pa, *pb); ++i) out.insert(at_position(s, h, i)->id);
  return out;
}

std::vector<Entry> picked_entries(const State& s, const History& h) {
  std::vector<Entry> out;
  for (Id id : s.picked)
    if (position_of(s, h, id)) out.push_back(*h.find(id));
  return out;
}

bool select(State& s, Id id, Clock::time_point now) {
  bool hurry = false;
  // Selecting the active capture again leaves the time and the count alone, so it can't look like
  // fast stepping. A change 100 ms after the last one is hurried, one after 200 ms is not and also
  // clears s.hurrying.
  if (s.active != id) {
    const auto since = now - s.last_select;
    s.last_select = now;
    ++s.select_count;
    hurry = since < std::chrono::milliseconds(150);
    s.hurrying = hurry;
  }
  s.active = id;
  s.notice.reset();
  return hurry;
}

bool click(State& s, const History& h, Id id, bool command, bool shift, Clock::time_point now) {
  Id start = id;
  if (shift) {
    // Shift measures from the existing anchor and stores it again below, so a second shift click
    // redraws the range from the same start instead of from the last click.
    start = s.anchor.value_or(active_id(s, h).value_or(id));
    std::set<Id> range = ids_between(s, h, start, id);
    if (command) s.picked.insert(range.begin(), range.end());
    else s.picked = std::move(range);
  } else if (command) {
    // The first command click also takes in the active capture, so two are picked at once. When
    // the click is on the active capture itself, it is inserted here and erased by the toggle
    // below, leaving nothing picked.
    if (s.picked.empty())
      if (auto a = active_id(s, h)) s.picked.insert(*a);
    if (!s.picked.erase(id)) s.picked.insert(id);
  } else {
    s.picked.clear();
    s.upload_asked.reset();
  }
  s.anchor = start;
  s.filter_menu.reset();
  put_menus_away(s);
  // Comes last because the branches above still need the previously active capture.
  return select(s, id, now);
}

bool move_selection(State& s, const History& h, long delta, bool extend, Date today, Clock::time_point now,
                    bool* hurry) {
  refresh(s, h, today);
  const auto a = active_id(s, h);
  if (!a) return false;
  const long p = long(*position_of(s, h, *a)), n = long(shown_count(s, h)), columns = long(s.columns);
  long q = p + delta;
  if (q < 0) return false;
  if (q >= n) {
    // A step down from a full row into a shorter last row lands on the last capture. With 10 shown
    // in 4 columns, position 7 asks for 11; row 1 is above row 2, so it goes to 9. From 9 itself
    // nothing moves.
    if (delta != columns || p / columns >= (n - 1) / columns) return false;
    q = n - 1;
  }
  const Id c = at_position(s, h, size_t(q))->id;
  if (extend) {
    // The first extending step fixes the anchor at the capture it left; later ones keep it, so the
    // range can grow and shrink again.
    if (!s.anchor) s.anchor = a;
    s.picked = ids_between(s, h, *s.anchor, c);
  } else {
    s.picked.clear();
    s.anchor = c;
    s.upload_asked.reset();
  }
  s.scroll_to = c;
  const bool hurried = select(s, c, now);
  if (hurry) *hurry = hurried;
  return true;
}

void pick_all(State& s, const History& h, Date today) {
  refresh(s, h, today);
  s.picked.clear();
  for (size_t i = 0, n = shown_count(s, h); i < n; ++i) s.picked.insert(at_position(s, h, i)->id);
  s.filter_menu.reset();
  put_menus_away(s);
}

void put_menus_away(State& s) {
  s.filter_menu.reset();
  s.capture_menu.reset();
  s.delete_asked.reset();
}

void filter_changed(State& s, const History& h, Date today) {
  // The generation and date have not moved, so without clearing the key refresh would return at
  // once and leave the old list.
  s.refreshed.reset();
  s.picked.clear();
  s.upload_asked.reset();
  s.anchor.reset();
  refresh(s, h, today);
  // Has to follow refresh, since the fallback to the newest shown capture reads the new list.
  s.scroll_to = active_id(s, h);
  s.notice.reset();
}

void clear_filters(State& s, const History& h, Date today) {
  s.filter = history_filter::Filter{};
  s.filter_menu.reset();
  filter_changed(s, h, today);
}

bool reveal(State& s, const History& h, std::optional<Id> id, Date today) {
  if (!id) return false;
  refresh(s, h, today);
  bool cleared = false;
  // An id the history doesn't hold has no position either, so it clears an active filter too;
  // active_id then falls back on the newest.
  if (filter_active(s.filter) && !position_of(s, h, *id)) {
    clear_filters(s, h, today);
    cleared = true;
  }
  s.active = s.anchor = s.scroll_to = id;
  s.picked.clear();
  s.notice.reset();
  return cleared;
}

std::vector<std::string> search_words(std::string_view text) {
  const std::string folded = history_filter::fold(text);
  std::vector<std::string> words;
  std::string word;
  for (char c : folded) {
    if (is_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool search_edited(State& s, const History& h, std::string_view text, Date today) {
  std::vector<std::string> words = search_words(text);
  // Words are compared, not text, so a space typed after a word changes nothing and the picks and
  // anchor survive.
  if (words == s.filter.words) return false;
  s.filter.words = std::move(words);
  filter_changed(s, h, today);
  return true;
}

void choose(State& s, const History& h, const Choice& c, Date today) {
  switch (c.kind) {
    case Choice::Days: s.filter.days = c.days; break;
    case Choice::Hours: s.filter.hours = c.hours; break;
    case Choice::App: s.filter.app = c.app; break;
    case Choice::Links: s.filter.links = c.links; break;
  }
  s.filter_menu.reset();
  filter_changed(s, h, today);
}

bool is_current(const history_filter::Filter& f, const Choice& c) {
  switch (c.kind) {
    case Choice::Days: return f.days == c.days;
    case Choice::Hours: return f.hours == c.hours;
    case Choice::App: return f.app == c.app;
    case Choice::Links: return f.links == c.links;
  }
  return false;
}

std::string app_label(const std::string& name) { return name.empty() ? "No app" : name; }

std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits is left: in 1234567 before the 2, with 6
    // left, and before the 5, with 3 left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::vector<std::pair<Picked, std::string>> picked_rows(size_t count) {
  return {{Picked::CopyImages, fmt::format("Copy {} images", count)},
          {Picked::CopyLinks, "Copy links"},
          {Picked::Upload, "Upload"},
          {Picked::ClearSelection, "Clear selection"}};
}

std::vector<MenuRow> menu_rows(Menu menu, const std::vector<Entry>& entries) {
  std::vector<MenuRow> rows;
  auto days = [&](Days d, std::string detail) {
    rows.push_back({Choice{.kind = Choice::Days, .days = d}, d.label(), std::move(detail)});
  };
  switch (menu) {
    case Menu::Date: {
      for (auto k : {Days::AnyDate, Days::Today, Days::Yesterday, Days::Last7, Days::Last30}) days(Days(k), "");
      auto months = history_filter::months(entries);
      if (months.size() > 36) months.resize(36);
      for (auto& [d, n] : months) days(d, grouped(n));
      break;
    }
    case Menu::Time:
      for (auto k : {Hours::Any, Hours::Morning, Hours::Afternoon, Hours::Evening, Hours::Night})
        rows.push_back({Choice{.kind = Choice::Hours, .hours = k}, history_filter::label(k), history_filter::hint(k)});
      break;
    case Menu::App: {
      // This choice carries no app at all, unlike the row for an empty name, which filters for
      // captures without one.
      rows.push_back({Choice{.kind = Choice::App}, "Any app", ""});
      auto apps = history_filter::apps(entries);
      if (apps.size() > 60) apps.resize(60);
      for (auto& [name, n] : apps)
        rows.push_back({Choice{.kind = Choice::App, .app = name}, app_label(name), grouped(n)});
      break;
    }
    case Menu::Uploaded:
      for (auto k : {Links::Any, Links::Uploaded, Links::NotUploaded})
        rows.push_back({Choice{.kind = Choice::Links, .links = k}, history_filter::label(k), ""});
      break;
  }
  return rows;
}

std::string pill_label(Menu menu, const history_filter::Filter& f) {
  switch (menu) {
    case Menu::Date: return f.days.label();
    case Menu::Time: return history_filter::label(f.hours);
    case Menu::App: return f.app ? app_label(*f.app) : "Any app";
    case Menu::Uploaded: return history_filter::label(f.links);
  }
  return "";
}

bool pill_set(Menu menu, const history_filter::Filter& f) {
  switch (menu) {
    case Menu::Date: return !(f.days == Days(Days::AnyDate));
    case Menu::Time: return f.hours != Hours::Any;
    case Menu::App: return f.app.has_value();
    case Menu::Uploaded: return f.links != Links::Any;
  }
  return false;
}

std::string count_text(const State& s, const History& h) {
  const size_t n = h.entries.size();
  if (!filter_active(s.filter)) return n == 1 ? "1 capture" : grouped(n) + " captures";
  return fmt::format("{} of {}", grouped(shown_count(s, h)), grouped(n));
}

Columns columns_for(int window_width) {
  const int grid = int(std::lround(0.46 * window_width));
  // n cells have n - 1 gaps, so adding one gap lets each cell count as 160 px with its gap. A
  // window of 1000 gives a grid of 460, a fit of 442 and 2 columns.
  const int fit = (grid - 2 * ROW_PADDING + CELL_GAP);
  const long columns = fit < 0 ? 1 : std::max(1, fit / 160);
  return {grid, size_t(columns)};
}

size_t visible_cells(size_t columns, int window_height) {
  // Rounds up and adds a row, as a scrolled view cuts rows at both edges: a height of 800 gives 6
  // + 1 rows.
  const size_t rows = size_t(std::max(0, (window_height + ROW_HEIGHT - 1) / ROW_HEIGHT)) + 1;
  return columns * rows;
}

// Rounds up for a partly filled last row: 7 captures in 3 columns take 3 rows.
size_t row_count(size_t shown, size_t columns) { return columns == 0 ? 0 : (shown + columns - 1) / columns; }

}  // namespace history_model
