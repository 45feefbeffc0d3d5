// The drawing window on a real X display (Xvfb, 1920x1080): opening it on a
// 3840x2160 capture from the history and resizing it three times, as a hand
// dragging the window's corner does. A 4 ms heartbeat on the UI thread shows
// how long input would wait: the longest gap between two beats and their
// p95. Also when the window is mapped and when the canvas first paints its
// fitted picture, from the request. Run it under `taskset -c 0,1` for the two-core figures.
// The first window of the process is measured apart (first_window_*).
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sys/wait.h>
#include <vector>

#include "annotate/annotate.h"
#include "annotate/view.h"
#include "capture/png.h"
#include "ui_picture.h"
#include "library/history.h"
#include "x_display.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t ID = 1765000000500;
constexpr int W = 3840, H = 2160;

// A capture of UI-like content: flat panels with some detail, as PNG.
fs::path write_capture(const fs::path& home) {
  const QImage image = ui_picture(W, H);
  const fs::path path = home / "capture.png";
  auto png = png::encode(image);
  std::ofstream(path, std::ios::binary) << (png ? *png : std::string());
  return path;
}

void make_history(const fs::path& home) {
  history::History h;
  history::Entry e;
  e.id = ID;
  e.path = write_capture(home);
  e.app = "Editor";
  e.title = "main.cpp";
  e.width = W;
  e.height = H;
  h.entries.push_back(std::move(e));
  h.generation = 1;
  history::global().set(std::move(h));
}

// Beats every 4 ms on the UI thread and keeps the gaps between beats.
struct Heartbeat {
  QTimer timer;
  QElapsedTimer clock;
  qint64 last = 0;
  std::vector<double> gaps;  // ms
  Heartbeat() {
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(4);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      const qint64 now = clock.nsecsElapsed();
      gaps.push_back(double(now - last) / 1e6);
      last = now;
    });
    clock.start();
    timer.start();
  }
};

// Runs the event loop until `done` holds or `limit_ms` passes.
template <typename Done>
bool run_until(Done done, int limit_ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

annotate::DrawingView* open_view() {
  auto& windows = annotate::open_windows();
  auto it = windows.find(ID);
  return it != windows.end() && it->second && *it->second ? it->second->data() : nullptr;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// What one open and three resizes measured.
struct Run {
  std::vector<double> gaps;  // ms between beats
  // The longest gap in each part: until the window shows, until the picture
  // shows, and while resizing.
  double opening = 0, showing = 0, resizing = 0;
  double window = 0, picture = 0;  // ms from the request
  std::vector<double> settles;     // ms from a drag's end to its smooth picture
};

double longest_since(const Heartbeat& beat, size_t from) {
  double most = 0;
  for (size_t i = from; i < beat.gaps.size(); ++i) most = std::max(most, beat.gaps[i]);
  return most;
}

// Notes when a canvas first paints with its smooth picture.
struct PaintWatch : QObject {
  bool pictured = false;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && static_cast<annotate::Canvas*>(watched)->settled()) pictured = true;
    return false;
  }
};

bool open_and_resize(Run& run) {
  Heartbeat beat;
  QElapsedTimer clock;
  clock.start();
  annotate::open(ID);
  if (!run_until([] { return open_view() && open_view()->isVisible(); }, 10000)) return false;
  annotate::DrawingView* view = open_view();
  run.window = double(clock.nsecsElapsed()) / 1e6;
  run.opening = longest_since(beat, 0);
  const size_t shown_at = beat.gaps.size();
  auto* canvas = view->findChild<annotate::Canvas*>("canvas");
  PaintWatch watch;
  canvas->installEventFilter(&watch);
  run_until([&watch] { return watch.pictured; }, 10000);
  canvas->removeEventFilter(&watch);
  run.picture = double(clock.nsecsElapsed()) / 1e6;
  run.showing = longest_since(beat, shown_at);
  const size_t pictured_at = beat.gaps.size();
  // Three drags of the corner: 20 steps of 16 ms each, in and out again,
  // then a pause that lets the smooth picture come.
  const QSize start = view->size();
  for (int drag = 0; drag < 3; ++drag) {
    for (int step = 1; step <= 20; ++step) {
      QElapsedTimer frame;
      frame.start();
      const int by = (drag % 2 ? -1 : 1) * step * 24;
      view->resize(std::max(620, start.width() - std::abs(by) - drag * 40),
                   std::max(460, start.height() - std::abs(by) / 2));
      run_until([&frame] { return frame.elapsed() >= 16; }, 1000);
    }
    QElapsedTimer settle;
    settle.start();
    run_until([canvas] { return canvas->settled(); }, 5000);
    QCoreApplication::processEvents();
    run.settles.push_back(double(settle.nsecsElapsed()) / 1e6);
    run_until([&settle] { return settle.elapsed() >= 300; }, 1000);
  }
  beat.timer.stop();
  run.resizing = longest_since(beat, pictured_at);
  run.gaps = beat.gaps;
  view->close();
  run_until([] { return !open_view(); }, 2000);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return true;
}

void BM_OpenAndResize4K(benchmark::State& state) {
  // The app has always shown windows (the overlays, the cards) before a
  // drawing window opens: the first window of a fresh process, which also
  // loads the cursors, the glyphs and the accessibility bridge, is counted
  // apart.
  Run cold;
  if (!open_and_resize(cold)) return state.SkipWithError("the window did not open");
  std::vector<double> gaps, windows, pictures, settles;
  double opening = 0, showing = 0, resizing = 0;
  for (auto _ : state) {
    Run run;
    if (!open_and_resize(run)) return state.SkipWithError("the window did not open");
    gaps.insert(gaps.end(), run.gaps.begin(), run.gaps.end());
    opening = std::max(opening, run.opening);
    showing = std::max(showing, run.showing);
    resizing = std::max(resizing, run.resizing);
    windows.push_back(run.window);
    pictures.push_back(run.picture);
    settles.insert(settles.end(), run.settles.begin(), run.settles.end());
  }
  state.counters["longest_stall_ms"] = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
  state.counters["p95_stall_ms"] = percentile(gaps, 0.95);
  state.counters["opening_stall_ms"] = opening;
  state.counters["showing_stall_ms"] = showing;
  state.counters["resizing_stall_ms"] = resizing;
  state.counters["window_ms"] = percentile(windows, 1);
  state.counters["picture_ms"] = percentile(pictures, 1);
  state.counters["smooth_after_drag_ms"] = percentile(settles, 1);
  state.counters["first_window_longest_stall_ms"] = *std::max_element(cold.gaps.begin(), cold.gaps.end());
  state.counters["first_window_picture_ms"] = cold.picture;
}
BENCHMARK(BM_OpenAndResize4K)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int number = bench_display::free_display();
  const pid_t xvfb = bench_display::start_xvfb(number, "1920x1080");
  const std::string display = fmt::format(":{}", number);
  const fs::path home = fs::temp_directory_path() / fmt::format("quarlox-drawing-window-{}", getpid());
  fs::create_directories(home);
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QUARLOX_HOME", home.c_str(), 1);
  int status = 0;
  {
    QApplication app(argc, argv);
    make_history(home);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, &status, 0);
  fs::remove_all(home);
  return 0;
}
