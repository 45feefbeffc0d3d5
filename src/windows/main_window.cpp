#include "windows/main_window.h"

#include <fmt/format.h>

#include "services/paths.h"

namespace main_window {

// The window is not built yet: the call is recorded so callers can be checked.
void show(std::optional<Page> page, std::optional<uint64_t> reveal) {
  const char* name = !page ? "none" : *page == Page::History ? "History" : "Settings";
  paths::log(reveal ? fmt::format("main window asked for, page {}, capture {}", name, *reveal)
                    : fmt::format("main window asked for, page {}", name));
}

}  // namespace main_window
