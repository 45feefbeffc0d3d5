// Local time with milliseconds, and a strftime-style formatter with English
// names whatever the process locale.
#pragma once
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace base {

struct LocalTime {
  std::tm tm{};    // broken-down local time
  int millis = 0;  // 0..999
};

LocalTime local_time(std::chrono::system_clock::time_point t);
LocalTime local_now();

// Formats with %Y %y %m %-m %d %-d %e %H %-H %I %-I %M %S %p %b %B %a %A %j %%,
// and "%.3f", a dot and three digits of milliseconds. English month and day names.
std::string format_time(const LocalTime& t, std::string_view pattern);
std::string format_time(std::chrono::system_clock::time_point t, std::string_view pattern);

extern const char* const MONTH_NAMES[12];
extern const char* const MONTH_ABBR[12];

}  // namespace base
