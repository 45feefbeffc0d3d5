// Copy image on a very big capture (16000x12000), as the History page does
// it: the file decoded and its PNG put on the clipboard on a worker while
// the UI thread serves the clipboard write. Each run is a fresh child
// process, so its peak resident memory is this copy's alone: the growth
// over the start (with the picture's and the PNG's own sizes beside it),
// the longest gap of a 4 ms heartbeat on the UI thread, and the time.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QtConcurrent>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "capture/clipboard.h"
#include "capture/png.h"
#include "ui_picture.h"

namespace {

namespace fs = std::filesystem;

constexpr int W = 16000, H = 12000;

// A kilobyte figure of /proc/self/status ("VmRSS", "VmHWM").
int64_t status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}

// Writes the capture in a child of its own, so that making it costs the
// measuring process nothing.
bool write_capture(const fs::path& path) {
  const pid_t child = fork();
  if (child == 0) {
    const QImage image = ui_picture(W, H);
    auto png = png::encode(image);
    if (!png) _exit(1);
    std::ofstream(path, std::ios::binary) << *png;
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Figures {
  int64_t start_kb = 0, peak_kb = 0, stall_ns = 0, total_ns = 0, ok = 0;
};

// One copy in a fresh child with its own offscreen app.
Figures copy_in_child(const fs::path& path) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "copy_image_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    Figures f;
    f.start_kb = status_kb("VmRSS");
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&beat, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      if (now - last > f.stall_ns) f.stall_ns = now - last;
      last = now;
    });
    beat.start(4);
    bool done = false;
    (void)QtConcurrent::run([path] { return output::copy_saved_image(path); }).then(qApp, [&](base::Status s) {
      f.ok = s ? 1 : 0;
      done = true;
    });
    while (!done && clock.elapsed() < 120000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    f.total_ns = clock.nsecsElapsed();
    f.peak_kb = status_kb("VmHWM");
    (void)!write(fds[1], &f, sizeof f);
    _exit(0);
  }
  close(fds[1]);
  Figures f;
  if (read(fds[0], &f, sizeof f) != ssize_t(sizeof f)) f = {};
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return f;
}

void BM_CopyImage16000x12000(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / fmt::format("quarlox-copy-image-{}", getpid());
  fs::create_directories(home);
  const fs::path path = home / "big.png";
  if (!write_capture(path)) {
    fs::remove_all(home);
    return state.SkipWithError("the capture could not be written");
  }
  Figures worst;
  for (auto _ : state) {
    const Figures f = copy_in_child(path);
    if (!f.ok) {
      state.SkipWithError("the copy failed");
      break;
    }
    state.SetIterationTime(double(f.total_ns) / 1e9);
    worst.peak_kb = std::max(worst.peak_kb, f.peak_kb - f.start_kb);
    worst.stall_ns = std::max(worst.stall_ns, f.stall_ns);
  }
  state.counters["peak_growth_mb"] = double(worst.peak_kb) / 1024;
  state.counters["picture_mb"] = double(W) * H * 4 / (1 << 20);
  state.counters["png_mb"] = double(fs::file_size(path)) / (1 << 20);
  state.counters["longest_stall_ms"] = double(worst.stall_ns) / 1e6;
  fs::remove_all(home);
}
BENCHMARK(BM_CopyImage16000x12000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
