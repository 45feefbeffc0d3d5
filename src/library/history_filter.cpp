#include "library/history_filter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <ctime>
#include <sched.h>
#include <system_error>
#include <thread>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unordered_map>

#include "base/text.h"
#include "base/time.h"

namespace history_filter {

namespace {

constexpr uint64_t NEVER = UINT64_MAX;

// The instant at which `hour`:00:00 of a local date happens, the earlier one
// when it happens twice. mktime alone would move a missing time silently, so
// both daylight-saving guesses are tried and kept only when they map back to
// the same wall time.
std::optional<int64_t> local_instant(Date d, int hour) {
  std::optional<int64_t> best;
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = static_cast<int>(d.month) - 1;
    tm.tm_mday = static_cast<int>(d.day);
    tm.tm_hour = hour;
    tm.tm_isdst = dst;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (!localtime_r(&t, &back)) continue;
    if (back.tm_year == d.year - 1900 && back.tm_mon == static_cast<int>(d.month) - 1 &&
        back.tm_mday == static_cast<int>(d.day) && back.tm_hour == hour && back.tm_min == 0 && back.tm_sec == 0) {
      if (!best || t < *best) best = t;
    }
  }
  return best;
}

std::optional<Date> valid(int32_t year, uint32_t month, uint32_t day) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (year < -32767 || year > 32767 || !ymd.ok()) return std::nullopt;
  return Date{year, month, day};
}

// `today` moved back by `n` days; today itself beyond the calendar's range.
Date days_before(Date today, int n) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(today.year), std::chrono::month(today.month), std::chrono::day(today.day)};
  if (!ymd.ok()) return today;
  const year_month_day back{sys_days(ymd) - days(n)};
  if (!back.ok()) return today;
  return Date{static_cast<int32_t>(int(back.year())), unsigned(back.month()), unsigned(back.day())};
}

struct Window {
  uint64_t start = 0;
  uint64_t end = NEVER;
};

Window window(const Days& days, Date today) {
  switch (days.kind) {
    case Days::AnyDate: return {};
    case Days::Today: return {day_start(today), NEVER};
    case Days::Yesterday: return {day_start(days_before(today, 1)), day_start(today)};
    case Days::Last7: return {day_start(days_before(today, 6)), NEVER};
    case Days::Last30: return {day_start(days_before(today, 29)), NEVER};
    case Days::Month: {
      const int32_t next_year = days.month >= 12 ? days.year + 1 : days.year;
      const uint32_t next_month = days.month >= 12 ? 1 : days.month + 1;
      return {day_start_or_never(days.year, days.month, 1), day_start_or_never(next_year, next_month, 1)};
    }
  }
  return {};
}

// A search word with the byte of it that is least common in ordinary text,
// which memchr looks for before the whole word is compared.
struct Needle {
  std::string_view word;
  size_t at = 0;
  char rare = 0;
  bool spans = false;  // holds a blank or a line break, which a plain text may hold otherwise than its fold
};

int commonness(unsigned char b) {
  static constexpr std::string_view ORDER = "etaoinsrhldcumfpgwybvkxjqz";  // most common first
  if (b == ' ' || b == '\n') return 250;
  if (b >= 'a' && b <= 'z') return 200 - static_cast<int>(ORDER.find(static_cast<char>(b))) * 7;
  if (b >= '0' && b <= '9') return 60;
  if (b >= 0x80) return 40;
  return 30;
}

Needle needle(std::string_view word) {
  Needle n{word, 0, word.empty() ? '\0' : word[0], word.find_first_of(" \t\n") != std::string_view::npos};
  for (size_t i = 1; i < word.size(); ++i)
    if (commonness(static_cast<unsigned char>(word[i])) < commonness(static_cast<unsigned char>(n.rare))) {
      n.at = i;
      n.rare = word[i];
    }
  return n;
}

bool contains(std::string_view hay, const Needle& n) {
  const size_t m = n.word.size();
  if (m == 0) return true;
  if (hay.size() < m) return false;
  const char* p = hay.data() + n.at;
  const char* const last = hay.data() + (hay.size() - m) + n.at;
  while (p <= last) {
    const char* hit = static_cast<const char*>(memchr(p, n.rare, static_cast<size_t>(last - p) + 1));
    if (!hit) return false;
    if (memcmp(hit - n.at, n.word.data(), m) == 0) return true;
    p = hit + 1;
  }
  return false;
}

// The first byte from `from` to `last` (inclusive) that is the lower-case
// letter `low` or its upper case.
const char* find_either_case(const char* from, const char* last, char low) {
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(low), bit = _mm_set1_epi8(0x20);
  auto at = [&](const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_cmpeq_epi8(_mm_or_si128(v, bit), want);
  };
  while (last - from >= 63) {  // 64 bytes a step while nothing is found
    const __m128i any = _mm_or_si128(_mm_or_si128(at(from), at(from + 16)), _mm_or_si128(at(from + 32), at(from + 48)));
    if (_mm_movemask_epi8(any)) break;
    from += 64;
  }
  while (last - from >= 15) {
    if (const int m = _mm_movemask_epi8(at(from))) return from + __builtin_ctz(m);
    from += 16;
  }
#endif
  for (; from <= last; ++from)
    if ((*from | 0x20) == low) return from;
  return nullptr;
}

// contains() on the text with its ASCII letters lowered.
bool contains_lowered(std::string_view hay, const Needle& n) {
  const size_t m = n.word.size();
  if (m == 0) return true;
  if (hay.size() < m) return false;
  const char* const last = hay.data() + (hay.size() - m) + n.at;
  const bool letter = n.rare >= 'a' && n.rare <= 'z';
  for (const char* p = hay.data() + n.at; p <= last; ++p) {
    p = letter ? find_either_case(p, last, n.rare)
               : static_cast<const char*>(memchr(p, n.rare, static_cast<size_t>(last - p) + 1));
    if (!p) return false;
    const char* start = p - n.at;
    size_t i = 0;
    while (i < m && base::ascii_lower(start[i]) == n.word[i]) ++i;
    if (i == m) return true;
  }
  return false;
}

// Whether a word occurs in an entry's search text: its lookup, or its plain
// read text lowered as its fold would be.
bool found(const history::Entry& e, const Needle& n) {
  if (contains(e.lookup, n)) return true;
  if (!e.read.data()) return false;
  if (n.spans) return contains(e.search_text(), n);
  return contains_lowered(e.read, n);
}

bool passes(Hours h, uint16_t minute) {
  switch (h) {
    case Hours::Any: return true;
    case Hours::Morning: return minute >= 360 && minute < 720;
    case Hours::Afternoon: return minute >= 720 && minute < 1080;
    case Hours::Evening: return minute >= 1080;
    case Hours::Night: return minute < 360;
  }
  return true;
}

bool passes(Links l, const history::Entry& e) {
  switch (l) {
    case Links::Any: return true;
    case Links::Uploaded: return e.url.has_value();
    case Links::NotUploaded: return !e.url.has_value();
  }
  return true;
}

size_t lower_index(const std::vector<history::Entry>& entries, size_t end, uint64_t id) {
  auto it = std::lower_bound(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(end), id,
                             [](const history::Entry& e, uint64_t v) { return e.id < v; });
  return static_cast<size_t>(it - entries.begin());
}

}  // namespace

std::string Days::label() const {
  switch (kind) {
    case AnyDate: return "Any date";
    case Today: return "Today";
    case Yesterday: return "Yesterday";
    case Last7: return "Last 7 days";
    case Last30: return "Last 30 days";
    case Month:
      if (!valid(year, month, 1)) return "";
      return fmt::format("{} {}", base::MONTH_NAMES[month - 1], year);
  }
  return "";
}

std::string label(Hours h) {
  switch (h) {
    case Hours::Any: return "Any time";
    case Hours::Morning: return "Morning";
    case Hours::Afternoon: return "Afternoon";
    case Hours::Evening: return "Evening";
    case Hours::Night: return "Night";
  }
  return "";
}

std::string hint(Hours h) {
  switch (h) {
    case Hours::Any: return "";
    case Hours::Morning: return "06:00 to 12:00";
    case Hours::Afternoon: return "12:00 to 18:00";
    case Hours::Evening: return "18:00 to 00:00";
    case Hours::Night: return "00:00 to 06:00";
  }
  return "";
}

std::string label(Links l) {
  switch (l) {
    case Links::Any: return "Uploaded or not";
    case Links::Uploaded: return "Uploaded";
    case Links::NotUploaded: return "Not uploaded";
  }
  return "";
}

uint64_t day_start(Date date) {
  for (int hour : {0, 1, 2}) {
    if (auto t = local_instant(date, hour)) {
      if (*t < 0) return 0;
      return static_cast<uint64_t>(*t) * 1000;
    }
  }
  return 0;
}

uint64_t day_start_or_never(int32_t year, uint32_t month, uint32_t day) {
  auto d = valid(year, month, day);
  return d ? day_start(*d) : NEVER;
}

namespace {

// The entries that pass `f` among `count` of them in an order, newest first,
// where `at(k)` is the index of the k-th. `w` is the filter's date window.
template <class At>
std::vector<uint32_t> search(const Filter& f, const std::vector<history::Entry>& entries, Window w, size_t count,
                             At at) {
  std::vector<Needle> needles;
  for (const std::string& word : f.words) needles.push_back(needle(word));
  // The k-th to the (hi-1)-th of the order, in that order.
  auto scan = [&](size_t lo, size_t hi, std::vector<uint32_t>& out) {
    constexpr size_t AHEAD = 16;
    for (size_t k = lo; k < hi; ++k) {
      // The texts lie apart in memory: the next ones are fetched while this one is searched.
      if (!needles.empty() && k + AHEAD < hi) {
        const history::Entry& next = entries[at(k + AHEAD)];
        __builtin_prefetch(next.lookup.data());
        __builtin_prefetch(next.read.data());
      }
      const uint32_t i = at(k);
      const history::Entry& e = entries[i];
      if (e.id < w.start || (w.end != NEVER && e.id >= w.end)) continue;
      if (!passes(f.hours, e.minute)) continue;
      if (f.app && e.app != *f.app) continue;
      if (!passes(f.links, e)) continue;
      if (std::all_of(needles.begin(), needles.end(), [&](const Needle& n) { return found(e, n); })) out.push_back(i);
    }
  };
  // A search through a long history waits on memory more than on the core:
  // it is split into parts searched side by side, each its own stretch, as
  // soon as a part is worth a thread (a new word on 10,000 captures took
  // 7-12 ms in one part, 3-6 ms in eight).
  constexpr size_t PART = 1'250;
  cpu_set_t allowed;
  const size_t cores = sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? size_t(CPU_COUNT(&allowed)) : 1;
  const size_t parts = needles.empty() ? 1 : std::clamp<size_t>(count / PART, 1, std::min<size_t>(cores, 8));
  std::vector<std::vector<uint32_t>> found_in(parts);
  auto bounds = [&](size_t p) {
    return std::pair{count * p / parts, count * (p + 1) / parts};
  };  // part 0 holds the newest
  std::vector<std::thread> helpers;
  for (size_t p = 1; p < parts; ++p) {
    const auto [lo, hi] = bounds(p);
    try {
      helpers.emplace_back(scan, lo, hi, std::ref(found_in[p]));
    } catch (const std::system_error&) {
      scan(lo, hi, found_in[p]);  // no thread to be had: this one searches it
    }
  }
  const auto [lo, hi] = bounds(0);
  scan(lo, hi, found_in[0]);
  for (std::thread& t : helpers) t.join();
  std::vector<uint32_t> out = std::move(found_in[0]);
  for (size_t p = 1; p < parts; ++p) out.insert(out.end(), found_in[p].begin(), found_in[p].end());
  return out;
}

// Whether everything `narrow` passes, `wide` passes: the same value or none.
template <class T>
bool within(const T& narrow, const T& wide, const T& none) {
  return wide == none || wide == narrow;
}

}  // namespace

std::vector<uint32_t> Filter::matching(const std::vector<history::Entry>& entries, Date today) const {
  const Window w = window(days, today);
  const size_t first = lower_index(entries, entries.size(), w.start);
  const size_t last = w.end == NEVER ? entries.size() : lower_index(entries, entries.size(), w.end);
  const size_t count = last > first ? last - first : 0;
  return search(*this, entries, w, count, [last](size_t k) { return uint32_t(last - 1 - k); });
}

std::vector<uint32_t> Filter::matching_among(const std::vector<history::Entry>& entries, Date today,
                                             const std::vector<uint32_t>& candidates) const {
  return search(*this, entries, window(days, today), candidates.size(),
                [&candidates](size_t k) { return candidates[k]; });
}

bool Filter::narrows(const Filter& wider) const {
  if (!within(days, wider.days, Days(Days::AnyDate)) || !within(hours, wider.hours, Hours::Any) ||
      !within(links, wider.links, Links::Any) || !within(app, wider.app, std::optional<std::string>()))
    return false;
  return std::all_of(wider.words.begin(), wider.words.end(), [&](const std::string& shorter) {
    return shorter.empty() || std::any_of(words.begin(), words.end(), [&](const std::string& word) {
             return word.find(shorter) != std::string::npos;
           });
  });
}

std::vector<std::pair<Days, uint32_t>> months(const std::vector<history::Entry>& entries) {
  std::vector<std::pair<Days, uint32_t>> out;
  size_t end = entries.size();
  while (end > 0) {
    const uint64_t id = entries[end - 1].id;
    const std::time_t secs = static_cast<std::time_t>(id / 1000);
    std::tm tm{};
    if (id / 1000 > static_cast<uint64_t>(INT64_MAX) || !localtime_r(&secs, &tm)) break;
    const int32_t year = tm.tm_year + 1900;
    const uint32_t month = static_cast<uint32_t>(tm.tm_mon + 1);
    const uint64_t start = day_start_or_never(year, month, 1);
    const size_t o = lower_index(entries, end, start);
    const size_t next = std::min(end - 1, o);
    out.emplace_back(Days::month_of(year, month), static_cast<uint32_t>(end - next));
    end = next;
  }
  return out;
}

std::vector<std::pair<std::string, uint32_t>> apps(const std::vector<history::Entry>& entries) {
  std::unordered_map<std::string_view, uint32_t> counts;
  for (const history::Entry& e : entries) ++counts[e.app];
  std::vector<std::pair<std::string, uint32_t>> out;
  out.reserve(counts.size());
  for (const auto& [name, n] : counts) out.emplace_back(std::string(name), n);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return out;
}

}  // namespace history_filter
