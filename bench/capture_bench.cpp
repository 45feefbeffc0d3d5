// Capture figures: hotkey to every overlay visible, and the PNG of a 4K screen.
//
// The session figures run in a child process each, with a virtual display of
// their own: one 1920x1080 monitor under Xvfb, and two 3840x2160 monitors side
// by side under Xorg with the dummy driver (Xvfb cannot show two monitors;
// without that driver, one 7680x2160 Xvfb screen holds the same pixels under
// one overlay).
#include <QApplication>
#include <QElapsedTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
#include "capture/overlay.h"
#include "x_display.h"

namespace {

// A screen of a desktop app: flat panels, a toolbar, rows of small dark
// glyph-like marks, a photo-like gradient corner.
QImage ui_like_4k() {
  const int w = 3840, h = 2160;
  QImage img(w, h, QImage::Format_RGBA8888);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.scanLine(y);
    for (int x = 0; x < w; ++x) {
      uint8_t r = 246, g = 246, b = 248;
      if (y < 90) r = 232, g = 230, b = 238;                       // title and tool bar
      else if (x < 520) r = 238, g = 236, b = 242;                 // sidebar
      if (x > 3000 && y > 1500) {                                  // a picture in the page
        r = static_cast<uint8_t>((x * 3 + y) >> 4);
        g = static_cast<uint8_t>((x + y * 2) >> 4);
        b = static_cast<uint8_t>((x ^ y) >> 3);
      }
      uint8_t* p = row + x * 4;
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  }
  // Text: lines of glyphs 14 px high, strokes of 1-3 px.
  for (int line = 120; line + 16 < 1500; line += 26) {
    int x = 560 + static_cast<int>(rng() % 40);
    const int end = 560 + 600 + static_cast<int>(rng() % 2200);
    while (x < std::min(end, 3800)) {
      const int glyph = 6 + static_cast<int>(rng() % 8);
      for (int s = 0; s < 3; ++s) {
        const int gx = x + static_cast<int>(rng() % glyph), gy = line + static_cast<int>(rng() % 6);
        const int len = 4 + static_cast<int>(rng() % 9);
        for (int k = 0; k < len; ++k) {
          uint8_t* p = img.scanLine(gy + k) + gx * 4;
          p[0] = 40, p[1] = 38, p[2] = 48;
        }
      }
      x += glyph + 2 + ((rng() % 7 == 0) ? 8 : 0);
    }
  }
  return img;
}

void PngEncode4K(benchmark::State& state) {
  const QImage picture = ui_like_4k();
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = output::encode_png(picture, static_cast<int>(state.range(0)));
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

// In the child: the press, then the event loop until the first overlay shows.
[[noreturn]] void measure_sessions(int out, const std::string& size) {
  const int number = bench_display::free_display();
  const std::string home = std::filesystem::temp_directory_path() / ("quarlox-bench-" + std::to_string(getpid()));
  (void)base::create_dirs(home);
  pid_t xvfb = size == "two-4k" ? start_two_4k(number, home) : 0;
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
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const int64_t overlays = static_cast<int64_t>(overlay::session().windows.size());
    (void)!write(out, &overlays, sizeof overlays);
    for (int i = 0; i < SESSIONS; ++i) {
      QElapsedTimer t;
      t.start();
      overlay::begin();
      while (overlay::session().started) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      const int64_t ns = t.nsecsElapsed();
      (void)!write(out, &ns, sizeof ns);
      overlay::end_session();
      while (overlay::session().active) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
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
  if (times.size() < 3) return state.SkipWithError("the session did not run (is Xvfb installed?)");
  const int64_t overlays = times.front();
  times.erase(times.begin());
  const int64_t first = times.front();
  size_t i = 1;  // the first session also pays for the first map of its window
  for (auto _ : state) {
    state.SetIterationTime(static_cast<double>(times[i]) / 1e9);
    i = i + 1 < times.size() ? i + 1 : 1;
  }
  state.counters["first_ms"] = static_cast<double>(first) / 1e6;
  state.counters["overlays"] = static_cast<double>(overlays);
}
BENCHMARK_CAPTURE(HotkeyToVisible, one_1920x1080, std::string("1920x1080"))
    ->Iterations(SESSIONS - 1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HotkeyToVisible, two_4k, std::string("two-4k"))
    ->Iterations(SESSIONS - 1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
