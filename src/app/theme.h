// The seven theme palettes and the active one.
#pragma once
#include <string_view>

namespace theme {

// True for a palette key or "system".
bool knows(std::string_view key);
// Maps the theme setting to the active palette and redraws the windows when it changed.
void apply();

}  // namespace theme
