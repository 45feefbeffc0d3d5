#include "services/recorder.h"

namespace recorder {

std::string KeyPress::spec() const {
  std::string out;
  auto add = [&](std::string_view piece) {
    if (!out.empty()) out += '+';
    out += piece;
  };
  if (ctrl) add("ctrl");
  if (alt) add("alt");
  if (shift) add("shift");
  if (super) add("super");
  add(code.value_or(std::string()));
  return out;
}

}  // namespace recorder
