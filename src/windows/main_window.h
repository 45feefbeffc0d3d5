// The main window with its History and Settings pages.
#pragma once
#include <cstdint>
#include <optional>

namespace main_window {

enum class Page : uint8_t { History = 0, Settings = 1 };

// Opens the one main window, or brings it forward, on `page` (none keeps the
// page shown, History for a new window), revealing `reveal` when given.
void show(std::optional<Page> page, std::optional<uint64_t> reveal);

}  // namespace main_window
