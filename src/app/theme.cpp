/*
 * Tests a theme key against a fixed list by exact, case-sensitive match, so "Ocean" is not known.
 */
#include "app/theme.h"

namespace theme {

bool knows(std::string_view key) {
  static constexpr std::string_view keys[] = {"voruzu", "paper",  "quarlox-dark", "quarlox-light",
                                              "midnight", "ocean", "ember",        "system"};
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

void apply() {}

}  // namespace theme
