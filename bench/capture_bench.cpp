// Capture figures: hotkey to every overlay visible (the first session
// included), and the PNG of a 4K desktop. scripts/bench builds what
// scripts/run builds (RelWithDebInfo, no test switches).
//
// The session figures run in a child process each, with a virtual display of
// their own: one 1920x1080 monitor under Xvfb, and two 3840x2160 monitors side
// by side under Xorg with the dummy driver (Xvfb cannot show two monitors;
// without that driver, one 7680x2160 Xvfb screen holds the same pixels under
// one overlay).
#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "capture/output.h"
#include "capture/png.h"
#include "capture/freeze.h"
#include "capture/overlay.h"
#include "capture/warm_up.h"
#include "services/desktop.h"
#include "desktop_picture.h"
#include "x_display.h"

namespace {

void PngEncode4K(benchmark::State& state) {
  const QImage picture = bench_picture::desktop_4k();
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = png::encode(picture, static_cast<int>(state.range(0)));
    if (!png) {
      state.SkipWithError(png.error().full().c_str());
      return;
    }
    bytes = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  state.counters["png_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(PngEncode4K)->Arg(0)->Arg(1)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Hotkey to visible ---------------------------------------------------------

constexpr int SESSIONS = 20;
constexpr int DRAG_MOVES = 40;

// Counts the paints of one widget.
struct PaintCount : QObject {
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// A drag across the first overlay: for each move of the pointer, the time
// until the overlay has painted the new rectangle and the X server has
// taken the picture.
void measure_drag(int out) {
  overlay::begin();
  while (overlay::session().started) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  overlay::Overlay* w = overlay::session().windows.front().first;
  PaintCount count;
  w->installEventFilter(&count);
  auto send = [&](QEvent::Type type, QPointF at) {
    QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
  };
  send(QEvent::MouseButtonPress, {300, 200});
  send(QEvent::MouseMove, {320, 220});
  while (count.paints == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  for (int k = 0; k < DRAG_MOVES; ++k) {
    const int before = count.paints;
    QElapsedTimer t;
    t.start();
    send(QEvent::MouseMove, {400.0 + k * 37, 300.0 + k * 21});
    while (count.paints == before) QCoreApplication::processEvents(QEventLoop::AllEvents);
    desktop::sync_with_server();
    const int64_t ns = t.nsecsElapsed();
    (void)!write(out, &ns, sizeof ns);
  }
  w->removeEventFilter(&count);
  overlay::end_session();
  while (overlay::session().active) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The same X configuration the end-to-end tests use for two monitors.
const std::filesystem::path DUMMY_CONFIG =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "e2e" / "xorg-dummy.conf";

// Two 4K monitors under Xorg's dummy driver; 0 when that cannot be had.
pid_t start_two_4k(int number, const std::string& folder) {
  const std::string config = DUMMY_CONFIG.string();
  if (!std::filesystem::exists(config)) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string display = ":" + std::to_string(number), log = folder + "/xorg.log";
    execlp("Xorg", "Xorg", display.c_str(), "-config", config.c_str(), "-noreset", "-nolisten", "tcp", "-logfile",
           log.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
  for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string display = ":" + std::to_string(number);
  setenv("DISPLAY", display.c_str(), 1);
  const std::vector<std::vector<std::string>> steps = {
      {"--newmode", "3840x2160", "712.75", "3840", "4160", "4576", "5312", "2160", "2163", "2168", "2237", "-hsync",
       "+vsync"},
      {"--addmode", "DUMMY0", "3840x2160"},
      {"--output", "DUMMY0", "--mode", "3840x2160"},
      {"--addmode", "DUMMY1", "3840x2160"},
      {"--output", "DUMMY1", "--mode", "3840x2160", "--right-of", "DUMMY0"},
  };
  for (const auto& args : steps) {
    auto r = base::run("xrandr", args, std::chrono::seconds(10));
    if (!r || r->status != 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return 0;
    }
  }
  return pid;
}

void idle_for(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// One press, then the event loop until the first overlay shows; the time
// goes to `out`.
void time_press(int out) {
  QElapsedTimer t;
  t.start();
  overlay::begin();
  while (overlay::session().started) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  const int64_t ns = t.nsecsElapsed();
  (void)!write(out, &ns, sizeof ns);
}

// In the child: the press, then the event loop until the first overlay shows.
[[noreturn]] void measure_sessions(int out, const std::string& size) {
  const int number = bench_display::free_display();
  const std::string home = std::filesystem::temp_directory_path() / ("quarlox-bench-" + std::to_string(getpid()));
  (void)base::create_dirs(home);
  pid_t xvfb = size == "two-4k" ? start_two_4k(number, home) : 0;
  const bool monitors_can_change = xvfb != 0;
  if (xvfb == 0) xvfb = bench_display::start_xvfb(number, size == "two-4k" ? "7680x2160" : size);
  const std::string display = ":" + std::to_string(number);
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QUARLOX_HOME", home.c_str(), 1);
  {
    int argc = 1;
    char name[] = "capture_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    overlay::warm_up();
    // The app is idle for a while after start-up before the first press.
    idle_for(1000);
    const int64_t overlays = static_cast<int64_t>(overlay::session().windows.size());
    (void)!write(out, &overlays, sizeof overlays);
    for (int i = 0; i < SESSIONS; ++i) {
      time_press(out);
      overlay::end_session();
      while (overlay::session().active) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    measure_drag(out);
    if (monitors_can_change) {
      // The second monitor unplugged and plugged in again: the first press
      // after that, once the app has had a moment to notice.
      (void)base::run("xrandr", {"--output", "DUMMY1", "--off"}, std::chrono::seconds(10));
      idle_for(1500);
      (void)base::run("xrandr", {"--output", "DUMMY1", "--mode", "3840x2160", "--right-of", "DUMMY0"},
                      std::chrono::seconds(10));
      idle_for(1500);
      time_press(out);
    }
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::filesystem::remove_all(home);
  _exit(0);
}

void HotkeyToVisible(benchmark::State& state, const std::string& size) {
  int fds[2];
  if (pipe(fds) != 0) return state.SkipWithError("no pipe");
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    measure_sessions(fds[1], size);
  }
  close(fds[1]);
  std::vector<int64_t> times = bench_display::read_numbers(fds[0]);
  waitpid(child, nullptr, 0);
  if (times.size() < 1 + SESSIONS + DRAG_MOVES)
    return state.SkipWithError("the session did not run (is Xvfb installed?)");
  const int64_t overlays = times.front();
  std::optional<int64_t> after_change;
  if (times.size() > 1 + SESSIONS + DRAG_MOVES) {
    after_change = times.back();
    times.pop_back();
  }
  std::vector<int64_t> drag(times.end() - DRAG_MOVES, times.end());
  times.assign(times.begin() + 1, times.begin() + 1 + SESSIONS);
  const int64_t first = times.front();
  size_t i = 0;  // the first session counts like every other: a press must be as fast as a warm one
  for (auto _ : state) {
    state.SetIterationTime(static_cast<double>(times[i]) / 1e9);
    i = (i + 1) % times.size();
  }
  std::sort(drag.begin(), drag.end());
  state.counters["first_ms"] = static_cast<double>(first) / 1e6;
  state.counters["overlays"] = static_cast<double>(overlays);
  state.counters["drag_move_ms_median"] = static_cast<double>(drag[drag.size() / 2]) / 1e6;
  state.counters["drag_move_ms_p95"] = static_cast<double>(drag[drag.size() * 95 / 100]) / 1e6;
  if (after_change) state.counters["first_after_monitor_change_ms"] = static_cast<double>(*after_change) / 1e6;
}
BENCHMARK_CAPTURE(HotkeyToVisible, one_1920x1080, std::string("1920x1080"))
    ->Iterations(SESSIONS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HotkeyToVisible, two_4k, std::string("two-4k"))
    ->Iterations(SESSIONS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
