/*
 * Integer division splits the count into whole and fraction, so no digit is rounded.
 */
#include "base/duration.h"

#include <cstdint>

namespace base {

std::string format_duration(std::chrono::nanoseconds d) {
  struct Unit {
    int64_t ns;
    int digits;
    const char* suffix;
  };
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
  int64_t n = d.count();
  std::string sign;
  if (n < 0) {
    sign = "-";
    n = -n;
  }
  for (const Unit& u : units) {
    // The ns row takes whatever is left, so zero gives "0ns".
    if (n < u.ns && u.ns != 1) continue;
    std::string out = sign + std::to_string(n / u.ns);
    if (u.digits > 0) {
      std::string frac = std::to_string(n % u.ns);
      // Restores leading zeros: 1'050'000 ns leaves 50000, padded to "050000", giving "1.05ms",
      // not "1.5ms".
      frac.insert(0, static_cast<size_t>(u.digits) - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      if (!frac.empty()) out += "." + frac;
    }
    return out + u.suffix;
  }
  return "0ns";
}

}  // namespace base
