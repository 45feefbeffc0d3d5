/*
 * Splits a time point into whole seconds and milliseconds, lets localtime_r turn the seconds into
 * local calendar fields, then expands a pattern one character at a time. The time-point overload
 * of the formatter makes that split first; a caller already holding a LocalTime skips it. Names
 * come from fixed English tables, indexed by the zero-based month and weekday of std::tm.
 */
#include "base/time.h"

#include <fmt/format.h>

namespace base {

const char* const MONTH_NAMES[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
const char* const MONTH_ABBR[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
namespace {
const char* const DAY_NAMES[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const DAY_ABBR[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
}  // namespace

LocalTime local_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t rem = ms % 1000;
  // Integer division rounds toward zero, so a time before 1970 can leave a negative remainder.
  // Borrowing a second keeps millis in 0..999: -1 ms gives 0 s and -1, which becomes -1 s and 999.
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  LocalTime out;
  const std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &out.tm);
  out.millis = static_cast<int>(rem);
  return out;
}

LocalTime local_now() { return local_time(std::chrono::system_clock::now()); }

std::string format_time(const LocalTime& t, std::string_view p) {
  std::string out;
  const std::tm& tm = t.tm;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%' || i + 1 >= p.size()) {
      out += p[i];
      continue;
    }
    char c = p[++i];
    bool no_pad = false;
    // A '-' that ends the pattern is no flag: it falls to the default case, so "%-" comes out
    // unchanged.
    if (c == '-' && i + 1 < p.size()) {
      no_pad = true;
      c = p[++i];
    }
    if (c == '.' && i + 2 < p.size() && p[i + 1] == '3' && p[i + 2] == 'f') {
      i += 2;
      out += fmt::format(".{:03}", t.millis);
      continue;
    }
    auto num = [&](int v, int width) { out += no_pad ? fmt::format("{}", v) : fmt::format("{:0{}}", v, width); };
    switch (c) {
      case 'Y': out += fmt::format("{}", tm.tm_year + 1900); break;
      case 'y': num((tm.tm_year + 1900) % 100, 2); break;
      case 'm': num(tm.tm_mon + 1, 2); break;
      case 'd': num(tm.tm_mday, 2); break;
      case 'e': out += no_pad ? fmt::format("{}", tm.tm_mday) : fmt::format("{:2}", tm.tm_mday); break;
      case 'H': num(tm.tm_hour, 2); break;
      // Hours 0 and 12 both give 12, and 13 gives "01", or "1" after '-'.
      case 'I': num(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, 2); break;
      case 'M': num(tm.tm_min, 2); break;
      case 'S': num(tm.tm_sec, 2); break;
      case 'j': num(tm.tm_yday + 1, 3); break;
      case 'p': out += tm.tm_hour < 12 ? "AM" : "PM"; break;
      case 'b': out += MONTH_ABBR[tm.tm_mon % 12]; break;
      case 'B': out += MONTH_NAMES[tm.tm_mon % 12]; break;
      case 'a': out += DAY_ABBR[tm.tm_wday % 7]; break;
      case 'A': out += DAY_NAMES[tm.tm_wday % 7]; break;
      case '%': out += '%'; break;
      // An unknown letter is written back with its '%' and any '-', so "%-q" stays "%-q".
      default:
        out += '%';
        if (no_pad) out += '-';
        out += c;
    }
  }
  return out;
}

std::string format_time(std::chrono::system_clock::time_point t, std::string_view pattern) {
  return format_time(local_time(t), pattern);
}

}  // namespace base
