// The desktop's XSETTINGS, as its settings manager publishes them on the X
// server: the raw property, and the reading of one value from it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xsettings {

// The _XSETTINGS_SETTINGS property of the settings manager of screen 0;
// none without an X connection or a manager.
std::optional<std::vector<uint8_t>> property();

// The integer setting `name` in an _XSETTINGS_SETTINGS property, if present;
// none for a property that breaks off or runs past its end.
std::optional<int32_t> integer(const std::vector<uint8_t>& property, std::string_view name);
// The string setting `name` (such as "Net/ThemeName"), if present; none in
// the same cases.
std::optional<std::string> text(const std::vector<uint8_t>& property, std::string_view name);

}  // namespace xsettings
