// The desktop's XSETTINGS, as its settings manager publishes them on the X
// server: the raw property, for the kit to read its values from.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace xsettings {

// The _XSETTINGS_SETTINGS property of the settings manager of screen 0;
// none without an X connection or a manager.
std::optional<std::vector<uint8_t>> property();

}  // namespace xsettings
