#include "capture/freeze.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

#include "services/desktop.h"
#include "services/log.h"
#include "base/duration.h"
#include "base/ui.h"
#include "capture/capture.h"
#include "capture/overlay.h"
#include "capture/warm_up.h"
#include "library/notify.h"

namespace overlay {

namespace {

void capture_failed() {
  present_held_toast();
  notify::show_toast(toast_kind::Toast::plain(toast_kind::Kind::CaptureFailed));
}

bool session_alive() {
  const auto windows = session().windows;
  return std::all_of(windows.begin(), windows.end(),
                     [](const auto& pair) { return pair.first && desktop::native_window_alive(pair.first); });
}

}  // namespace

namespace imp {
bool (*screen_access)() = desktop::can_capture_screen;
}

void begin() {
  auto& s = session();
  // A second press within 2 s of the start is a bounce and is ignored; a
  // later one cancels the capture.
  // A session whose overlay another program destroyed shows nothing: the
  // press ends it and starts a new one on new windows.
  if (s.active && !session_alive()) {
    end_session_now();
  } else if (s.active) {
    if (s.started && Clock::now() - *s.started <= std::chrono::seconds(2)) return;
    end_session();
    return;
  }
  // Without permission to read the screen the user is told and nothing is
  // captured (X11 always grants it; tests replace the check).
  if (!imp::screen_access()) {
    paths::log("no Screen Recording permission, so no capture; opening its settings");
    desktop::ask_to_capture_screen();
    notify::show_toast(toast_kind::Toast::plain(toast_kind::Kind::NoScreenAccess));
    return;
  }
  // The capture's start, for the timings logged below and the bounce test above.
  const auto t0 = Clock::now();
  let_warm_picture_go();
  // The corner cards go away first: they must not be in the picture.
  const bool hidden = hide_cards_for_capture();
  if (hidden) std::this_thread::sleep_for(std::chrono::milliseconds(40));
  // The app to give focus back to when the capture ends, and the windows
  // the selection snaps to, read before the overlays cover them.
  const int64_t pid = desktop::active_app();
  Targets list = std::make_shared<const std::vector<targets::WindowTarget>>(desktop::window_targets());
  // Every monitor's picture, frozen.
  auto frames = capture::grab_all();
  if (!frames) {
    paths::log(fmt::format("capture failed: {:#}", frames.error()));
    capture_failed();
    return;
  }
  // How long the grab took, for the log line.
  const auto grabbed = Clock::now() - t0;
  // One overlay per grabbed monitor, made again if the monitors changed.
  std::vector<targets::Monitor> monitors;
  for (const auto& f : *frames) monitors.push_back(f.monitor);
  ensure_overlays(monitors);
  // Every monitor needs its overlay: if one could not be made, the capture fails.
  const auto windows = s.windows;
  if (windows.size() != frames->size()) {
    paths::log(fmt::format("have {} overlays for {} monitors", windows.size(), frames->size()));
    capture_failed();
    return;
  }
  // The session is on from here.
  s.active = true;
  s.started = t0;
  s.active_app = pid;
  // Each overlay shows its monitor's frozen picture.
  for (size_t i = 0; i < windows.size(); ++i)
    if (Overlay* w = windows[i].first) w->present(std::move((*frames)[i]), list, t0);
  // The freeze's timings.
  paths::log(fmt::format("freeze: grabbed {}, overlays loaded {}, {} windows to snap to",
                         base::format_duration(grabbed), base::format_duration(Clock::now() - t0), list->size()));
}

}  // namespace overlay
