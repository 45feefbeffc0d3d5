#include "library/history_filter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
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

// A search word with its two bytes least common in ordinary text, which are
// looked for side by side, 16 places at a time, before the whole word is
// compared.
struct Needle {
  std::string_view word;
  size_t at = 0, next = 0;  // the least common byte's place, and the second's (the same in a one-byte word)
  bool spans = false;       // holds a blank or a line break, which a plain text may hold otherwise than its fold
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
  Needle n{word, 0, 0, word.find_first_of(" \t\n") != std::string_view::npos};
  auto rarer = [&](size_t i, size_t than) {
    return commonness(static_cast<unsigned char>(word[i])) < commonness(static_cast<unsigned char>(word[than]));
  };
  for (size_t i = 1; i < word.size(); ++i)
    if (rarer(i, n.at)) n.at = i;
  n.next = n.at == 0 && word.size() > 1 ? 1 : 0;
  for (size_t i = 0; i < word.size(); ++i)
    if (i != n.at && rarer(i, n.next)) n.next = i;
  return n;
}

// Whether the word `w` of `m` bytes starts at `at`; with `Lowered`, once the
// text's ASCII letters are lowered.
template <bool Lowered>
bool whole(const char* at, const char* w, size_t m) {
  if constexpr (Lowered) {
    for (size_t i = 0; i < m; ++i)
      if (base::ascii_lower(at[i]) != w[i]) return false;
    return true;
  } else {
    return memcmp(at, w, m) == 0;
  }
}

// A text looked through for a word: each place the word may start at is
// looked at through the word's two probe bytes, and the whole word is
// compared only where both are in place.
struct Probe {
  const char* h;
  size_t last;  // the last place the word may start
  const Needle& n;
  char fold_at, fold_next;  // 0x20 where the probe byte is a letter compared in either case
};

// Whether the word starts at `start` + k for one of the bits k set.
template <bool Lowered>
bool whole_at_bits(const Probe& p, size_t start, uint64_t bits) {
  for (; bits; bits &= bits - 1)
    if (whole<Lowered>(p.h + start + unsigned(__builtin_ctzll(bits)), p.n.word.data(), p.n.word.size())) return true;
  return false;
}

#if defined(__x86_64__)
// 64 places a step with AVX2, while the loads stay within the text (a step
// from s reaches s + 63 + (m - 1) at most). Moves `s` past what it looked at.
template <bool Lowered>
__attribute__((target("avx2"))) bool contains_avx2(const Probe& p, size_t& s) {
  const char* w = p.n.word.data();
  const __m256i want_at = _mm256_set1_epi8(w[p.n.at]), want_next = _mm256_set1_epi8(w[p.n.next]);
  const __m256i or_at = _mm256_set1_epi8(p.fold_at), or_next = _mm256_set1_epi8(p.fold_next);
  for (; s + 63 <= p.last; s += 64) {
    const char* a = p.h + s + p.n.at;
    const char* b = p.h + s + p.n.next;
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
    const __m256i m0 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a0, or_at), want_at),
                                        _mm256_cmpeq_epi8(_mm256_or_si256(b0, or_next), want_next));
    const __m256i m1 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a1, or_at), want_at),
                                        _mm256_cmpeq_epi8(_mm256_or_si256(b1, or_next), want_next));
    if (_mm256_testz_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m0, m1))) continue;
    const uint64_t bits = uint64_t(uint32_t(_mm256_movemask_epi8(m0))) | uint64_t(uint32_t(_mm256_movemask_epi8(m1)))
                                                                             << 32;
    if (whole_at_bits<Lowered>(p, s, bits)) return true;
  }
  return false;
}

const bool HAS_AVX2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

// Whether `n` occurs in `hay`; with `Lowered`, in `hay` with its ASCII
// letters lowered (the word is folded, so a letter in it is lower case).
template <bool Lowered>
bool contains(std::string_view hay, const Needle& n) {
  const size_t m = n.word.size();
  if (m == 0) return true;
  if (hay.size() < m) return false;
  const char* const w = n.word.data();
  auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
  // A letter matches its upper case too: the text's byte is compared with 0x20 set.
  const Probe p{hay.data(), hay.size() - m, n, char(Lowered && letter(w[n.at]) ? 0x20 : 0),
                char(Lowered && letter(w[n.next]) ? 0x20 : 0)};
  size_t s = 0;
#if defined(__x86_64__)
  if (HAS_AVX2 && contains_avx2<Lowered>(p, s)) return true;
#endif
#if defined(__SSE2__)
  const __m128i want_at = _mm_set1_epi8(w[n.at]), want_next = _mm_set1_epi8(w[n.next]);
  const __m128i or_at = _mm_set1_epi8(p.fold_at), or_next = _mm_set1_epi8(p.fold_next);
  // 16 places a step, while the loads stay within the text.
  for (; s + 15 <= p.last; s += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.h + s + n.at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.h + s + n.next));
    const unsigned bits = unsigned(_mm_movemask_epi8(_mm_and_si128(
        _mm_cmpeq_epi8(_mm_or_si128(a, or_at), want_at), _mm_cmpeq_epi8(_mm_or_si128(b, or_next), want_next))));
    if (bits && whole_at_bits<Lowered>(p, s, bits)) return true;
  }
#endif
  for (; s <= p.last; ++s)
    if (char(p.h[s + n.at] | p.fold_at) == w[n.at] && char(p.h[s + n.next] | p.fold_next) == w[n.next] &&
        whole<Lowered>(p.h + s, w, m))
      return true;
  return false;
}

// Whether a word occurs in an entry's search text: its lookup, or its plain
// read text lowered as its fold would be.
bool found(const history::Entry& e, const Needle& n) {
  if (contains<false>(e.lookup, n)) return true;
  if (!e.read.data()) return false;
  if (n.spans) return contains<false>(e.search_text(), n);
  return contains<true>(e.read, n);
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
    constexpr size_t AHEAD = 16, TEXT_AHEAD = 4, TEXT_LINES = 24;
    for (size_t k = lo; k < hi; ++k) {
      // The texts lie apart in memory, so the next ones are fetched while
      // this one is searched: first where their texts begin, then the rest
      // of the read text.
      if (!needles.empty() && k + AHEAD < hi) {
        const history::Entry& next = entries[at(k + AHEAD)];
        __builtin_prefetch(next.lookup.data());
        __builtin_prefetch(next.read.data());
      }
      if (!needles.empty() && k + TEXT_AHEAD < hi) {
        const std::string_view text = entries[at(k + TEXT_AHEAD)].read;
        for (size_t b = 64; b < std::min(text.size(), TEXT_LINES * 64); b += 64) __builtin_prefetch(text.data() + b);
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
  // soon as a part is worth a thread's start (a new word among 50,000
  // captures takes about 10 ms in one part, 3.5 ms in eight; below 2,500
  // captures a part saves less than its thread costs).
  constexpr size_t PART = 2'500;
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
