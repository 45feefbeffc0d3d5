// File names of saved captures, built from the user's template.
#pragma once
#include <string>
#include <string_view>

#include "base/time.h"

namespace naming {

// The template used when the setting is empty or blank.
inline constexpr std::string_view DEFAULT_TEMPLATE = "{date}_{time}_{window}";

// The file-name stem for a capture: placeholders expanded, characters other
// file systems forbid replaced by "-", at most 150 characters and 200 bytes,
// trimmed, never empty, device names prefixed with "_". Pure.
std::string file_stem(std::string_view tmpl, const base::LocalTime& time, std::string_view app, std::string_view title);

}  // namespace naming
