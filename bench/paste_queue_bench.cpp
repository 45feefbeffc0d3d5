// Paste queue figures: one paste read of a 4K capture through the X
// clipboard, served from PNG bytes encoded before the paste, and the serving
// step alone.
//
// The read runs in a child process with a virtual display of its own (Xvfb):
// the queue offers the capture, and `xclip` reads it as a pasting program
// would; a TARGETS read of the same clipboard shows what a read costs before
// any picture data moves.
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QProcess>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/fs.h"
#include "capture/png.h"
#include "capture/paste_queue.h"
#include "x_display.h"

namespace {

namespace fs = std::filesystem;

// A 3840x2160 desktop: a title bar, a sidebar, a page of text lines and a
// photo in the page (grain that compresses as badly as a real photo).
QImage desktop_4k() {
  QImage img(3840, 2160, QImage::Format_RGBA8888);
  img.fill(QColor(246, 246, 248));
  QPainter p(&img);
  p.fillRect(0, 0, 3840, 90, QColor(232, 230, 238));
  p.fillRect(0, 90, 520, 2070, QColor(238, 236, 242));
  p.setPen(QColor(40, 38, 48));
  QFont font = p.font();
  font.setPixelSize(18);
  p.setFont(font);
  const QString words = QStringLiteral("the quick brown fox pastes seven captures into a chat, one after another; ");
  for (int y = 130, line = 0; y < 2100; y += 26, ++line)
    p.drawText(560, y, words.repeated(2 + line % 4).left(60 + (line * 37) % 180));
  for (int y = 130; y < 2100; y += 44) p.drawText(30, y, QStringLiteral("Folder %1").arg(y));
  p.end();
  uint32_t grain = 12345;
  for (int y = 1200; y < 2000; ++y) {
    uint8_t* row = img.scanLine(y);
    for (int x = 2400; x < 3600; ++x) {
      grain = grain * 1664525u + 1013904223u;
      uint8_t* px = row + x * 4;
      px[0] = static_cast<uint8_t>((x - 2400) / 5 + (grain >> 28));
      px[1] = static_cast<uint8_t>((y - 1200) / 4 + (grain >> 24 & 15));
      px[2] = static_cast<uint8_t>(160 + (grain >> 20 & 31));
    }
  }
  return img;
}

// One xclip read of the clipboard; the UI loop serves it meanwhile.
int64_t timed_read(const QString& target) {
  QProcess xclip;
  xclip.setStandardOutputFile(QProcess::nullDevice());
  QElapsedTimer t;
  t.start();
  xclip.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-t", target, "-o"});
  while (xclip.state() != QProcess::NotRunning) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  const int64_t ns = t.nsecsElapsed();
  return xclip.exitCode() == 0 ? ns : -1;
}

constexpr int READS = 12;
constexpr int SERVES = 1000;

// In the child: the queue offers the capture; the serving step is timed on
// its own, then each read through the clipboard. The queue moves on between
// reads (to the same picture) as it does when pasting.
// Sent on `out`: the PNG size, the mean serving time, then pairs of
// TARGETS and picture read times (ns; -1 for a failed read).
[[noreturn]] void measure_reads(int out) {
  const bench_display::ChildDisplay screen = bench_display::enter_display("1920x1080", "paste-bench");
  const fs::path& home = screen.home;
  if (screen.ok) {
    int argc = 1;
    char name[] = "paste_queue_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    auto encoded = png::encode(desktop_4k());
    const fs::path file = home / "capture.png";
    if (encoded && base::write_atomic(file, home / "capture.tmp", *encoded, 0600, "capture") &&
        paste_queue::copy(std::vector<fs::path>(2 * READS + 4, file))) {
      const int64_t size = static_cast<int64_t>(encoded->size());
      QElapsedTimer t;
      t.start();
      for (int i = 0; i < SERVES; ++i) {
        QByteArray served = paste_queue::testing::serve(QStringLiteral("image/png"));
        benchmark::DoNotOptimize(served.constData());
      }
      const int64_t serve = t.nsecsElapsed() / SERVES;
      (void)!write(out, &size, sizeof size);
      (void)!write(out, &serve, sizeof serve);
      for (int i = 0; i < READS; ++i) {
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < paste_queue::imp::PACING.count() + 100)
          QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const int64_t targets = timed_read(QStringLiteral("TARGETS"));
        const int64_t picture = timed_read(QStringLiteral("image/png"));
        (void)!write(out, &targets, sizeof targets);
        (void)!write(out, &picture, sizeof picture);
      }
    }
  }
  bench_display::leave_display(screen);
  _exit(0);
}

struct Figures {
  double png_mb = 0;
  int64_t serve_ns = 0;
  double targets_ms = 0;  // mean
  std::vector<int64_t> reads;
  std::string problem;
};

// Runs the child once and keeps what it measured.
const Figures& figures() {
  static const Figures f = [] {
    Figures f;
    const std::vector<int64_t> values = bench_display::numbers_from_child(measure_reads);
    if (values.size() < 4) {
      f.problem = "no reads (are Xvfb and xclip installed?)";
      return f;
    }
    f.png_mb = static_cast<double>(values[0]) / 1e6;
    f.serve_ns = values[1];
    for (size_t i = 2; i + 1 < values.size(); i += 2) {
      if (values[i] < 0 || values[i + 1] < 0) {
        f.problem = "a read failed";
        return f;
      }
      f.targets_ms += static_cast<double>(values[i]) / 1e6;
      f.reads.push_back(values[i + 1]);
    }
    f.targets_ms /= static_cast<double>(f.reads.size());
    return f;
  }();
  return f;
}

// One paste of the 4K capture: xclip's whole read of image/png.
void PasteRead4K(benchmark::State& state) {
  const Figures& f = figures();
  if (!f.problem.empty()) return state.SkipWithError(f.problem.c_str());
  size_t i = 0;
  for (auto _ : state) {
    state.SetIterationTime(static_cast<double>(f.reads[i]) / 1e9);
    i = (i + 1) % f.reads.size();
  }
  state.counters["png_MB"] = f.png_mb;
  state.counters["targets_read_ms"] = f.targets_ms;
}
BENCHMARK(PasteRead4K)->Iterations(READS)->UseManualTime()->Unit(benchmark::kMillisecond);

// The app's own part of a paste: a data request answered from the bytes on offer.
void PasteServe4K(benchmark::State& state) {
  const Figures& f = figures();
  if (!f.problem.empty()) return state.SkipWithError(f.problem.c_str());
  for (auto _ : state) state.SetIterationTime(static_cast<double>(f.serve_ns) / 1e9);
}
BENCHMARK(PasteServe4K)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
