// The duration form log lines print: "41.5ms", "2s", "830µs".
#pragma once
#include <chrono>
#include <string>

namespace base {

// A decimal number in the largest of s, ms, µs and ns in which the value is at
// least one, with as many fractional digits as needed and no trailing zeros.
std::string format_duration(std::chrono::nanoseconds d);

template <class Rep, class Period>
std::string format_duration(std::chrono::duration<Rep, Period> d) {
  return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace base
