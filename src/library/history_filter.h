// The history page's filters, and the text folding that makes search blind
// to case, width and spacing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/history.h"
#include "library/search_text.h"

namespace history_filter {

// A local calendar date.
struct Date {
  int32_t year = 1970;
  uint32_t month = 1;  // 1..12
  uint32_t day = 1;    // 1..31
  bool operator==(const Date&) const = default;
};

// The date window.
struct Days {
  enum Kind { AnyDate, Today, Yesterday, Last7, Last30, Month };
  Kind kind = AnyDate;
  int32_t year = 0;    // for Month
  uint32_t month = 0;  // for Month, 1..12

  Days() = default;
  Days(Kind k) : kind(k) {}
  static Days month_of(int32_t year, uint32_t month) {
    Days d(Month);
    d.year = year;
    d.month = month;
    return d;
  }
  bool operator==(const Days& o) const {
    return kind == o.kind && (kind != Month || (year == o.year && month == o.month));
  }
  // "Any date", "Today", ..., or the month as "March 2025".
  std::string label() const;
};

// The time of day, tested on Entry::minute.
enum class Hours { Any, Morning, Afternoon, Evening, Night };
// The uploaded state.
enum class Links { Any, Uploaded, NotUploaded };

std::string label(Hours hours);
// "06:00 to 12:00" and so on; "" for Hours::Any.
std::string hint(Hours hours);
std::string label(Links links);

struct Filter {
  std::vector<std::string> words;  // folded; every one must occur
  std::optional<std::string> app;  // exact name
  Days days;
  Links links = Links::Any;
  Hours hours = Hours::Any;

  // Indices of the entries (sorted by id) that pass, newest first.
  std::vector<uint32_t> matching(const std::vector<history::Entry>& entries, Date today) const;
};

// The Unix time in milliseconds at which a local date begins (the earlier
// instant of a repeated midnight; 01:00 or 02:00 when midnight is skipped).
uint64_t day_start(Date date);
// The start of a date that may not exist (UINT64_MAX when it does not).
uint64_t day_start_or_never(int32_t year, uint32_t month, uint32_t day);

// The months that hold captures, newest first, with their counts.
std::vector<std::pair<Days, uint32_t>> months(const std::vector<history::Entry>& entries);
// Every app name with its number of captures, most first, then by name.
std::vector<std::pair<std::string, uint32_t>> apps(const std::vector<history::Entry>& entries);

}  // namespace history_filter
