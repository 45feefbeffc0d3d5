#include "base/error.h"

#include <cstring>

namespace base {

std::string Error::full() const {
  std::string out;
  for (auto it = phrases.rbegin(); it != phrases.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

const std::string& Error::root() const {
  static const std::string& empty = *new std::string;  // never destroyed: workers outlive main
  return phrases.empty() ? empty : phrases.front();
}

Error os_error(int code) {
  // strerror_r (GNU form) returns a pointer to the text.
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  Error e(fmt::format("{} (os error {})", text, code));
  e.os_code = code;
  return e;
}

Error os_error(int code, std::string context) { return os_error(code).context(std::move(context)); }

}  // namespace base
