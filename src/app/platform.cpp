/*
 * Shows an alert by starting a helper program with the message as its only argument.
 */
#include "app/platform.h"

#include <filesystem>
#include <fmt/format.h>

#include "app/paths.h"
#include "base/process.h"

namespace platform::imp {

namespace {

// The alert helper lives next to the running program.
std::string alert_program() {
  if (auto exe = base::executable_path()) {
    auto helper = std::filesystem::path(*exe).parent_path() / "quarlox-alert";
    if (std::filesystem::exists(helper)) return helper.string();
  }
  // The bare name serves when the program's own path is unknown or no helper sits beside it.
  return "quarlox-alert";
}

}  // namespace

void alert(const std::string& message) {
  // Logged first, so the text is kept even if the helper does not start.
  paths::log(message);
  if (auto started = base::start_detached(alert_program(), {message}); !started)
    paths::log(fmt::format("could not show an alert: {}", started.error()));
}

}  // namespace platform::imp
