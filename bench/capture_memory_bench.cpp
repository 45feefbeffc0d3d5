// Memory across captures: the freeze of every monitor, the crop of a drag and
// its PNG, 100 times in one process on the X display in $DISPLAY. Resident
// memory after the first capture and after the last should be the same: the
// frame buffers are made once per monitor and reused.
#include <QGuiApplication>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "capture/capture.h"
#include "capture/output.h"
#include "capture/png.h"
#include "capture/selection.h"

namespace {

constexpr int CAPTURES = 100;

double resident_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// One capture: freeze, cut the middle of the first monitor, encode it.
bool capture_once(benchmark::State& state) {
  auto frames = capture::grab_all();
  if (!frames) return state.SkipWithError(frames.error().full().c_str()), false;
  const auto& f = frames->front();
  const QImage& img = f.image;
  const selection::PixelRect rect{f.monitor.width / 4, f.monitor.height / 4, f.monitor.width / 2, f.monitor.height / 2};
  auto cut = selection::crop(img, rect);
  if (!cut) return state.SkipWithError(cut.error().full().c_str()), false;
  auto png = png::encode(*cut);
  if (!png) return state.SkipWithError(png.error().full().c_str()), false;
  benchmark::DoNotOptimize(png->data());
  return true;
}

void MemoryAcross100Captures(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return state.SkipWithError("no X display in $DISPLAY: run under Xvfb");
  auto list = capture::monitors();  // also proves the display answers before Qt is started on it
  if (!list) return state.SkipWithError(list.error().full().c_str());
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int argc = 1;
  char name[] = "capture_memory_bench";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  capture::warm_buffers(*list);
  double first = 0, second = 0, last = 0;
  for (auto _ : state) {
    for (int i = 0; i < CAPTURES; ++i) {
      if (!capture_once(state)) return;
      if (i == 0) first = resident_mb();
      if (i == 1) second = resident_mb();
    }
    last = resident_mb();
  }
  double frame_mb = 0;
  for (const auto& m : *list) frame_mb += static_cast<double>(m.width) * m.height * 4 / 1e6;
  state.counters["monitors"] = static_cast<double>(list->size());
  state.counters["frames_MB"] = frame_mb;
  state.counters["rss_first_MB"] = first;
  // The second capture settles malloc once (the PNG's size moves glibc's mmap
  // threshold); a leak shows from there on.
  state.counters["rss_2nd_MB"] = second;
  state.counters["rss_100th_MB"] = last;
  state.counters["growth_MB"] = last - first;
}
BENCHMARK(MemoryAcross100Captures)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
