// Big pastes: the wall time of `xclip -selection clipboard -o -t image/png`
// reading a 19 MB and a 43 MB PNG from the clipboard, served three ways:
// by xclip itself (the mark to meet), by Qt's own clipboard (how the app
// served pastes before its clipboard server), and by the app's clipboard
// writer; with the longest stall of the serving UI loop meanwhile (a 2 ms
// timer's longest late arrival).
//
// Everything runs in a child process with a virtual display of its own
// (Xvfb). The picture bytes are a PNG signature followed by noise, which is
// what a photo's compressed data looks like to a transfer.
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMimeData>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/fs.h"
#include "capture/clipboard.h"
#include "x_display.h"

namespace {

namespace fs = std::filesystem;

constexpr int READS = 5;
const std::vector<int64_t> SIZES = {19'000'000, 43'000'000};
enum Server : int64_t { Xclip = 0, QtClipboard = 1, App = 2 };

std::string picture_bytes(int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  std::mt19937_64 noise(static_cast<uint64_t>(size));
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const uint64_t v = noise();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  std::memcpy(bytes.data(), "\x89PNG\r\n\x1a\n", 8);
  return bytes;
}

struct Read {
  int64_t wall_ns = -1;  // -1: the read failed
  int64_t stall_ns = 0;  // the serving loop's longest stall
};

// One paste read by xclip while this process's loop runs; a 2 ms timer
// tells how long the loop was held at a time.
Read timed_read() {
  QProcess xclip;
  xclip.setStandardOutputFile(QProcess::nullDevice());
  QEventLoop loop;
  QObject::connect(&xclip, &QProcess::finished, &loop, &QEventLoop::quit);
  QElapsedTimer since_tick, wall;
  int64_t stall = 0;
  QTimer ticks;
  ticks.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticks, &QTimer::timeout, [&] {
    stall = std::max<int64_t>(stall, since_tick.nsecsElapsed() - 2'000'000);
    since_tick.restart();
  });
  wall.start();
  xclip.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-o", "-t", "image/png"});
  since_tick.start();
  ticks.start(2);
  QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
  loop.exec();
  Read r;
  if (xclip.state() == QProcess::NotRunning && xclip.exitCode() == 0) r.wall_ns = wall.nsecsElapsed();
  r.stall_ns = std::max<int64_t>(stall, 0);
  xclip.kill();
  xclip.waitForFinished(1000);
  return r;
}

bool xclip_offers_png() {
  QProcess p;
  p.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-o", "-t", "TARGETS"});
  p.waitForFinished(5000);
  return p.readAllStandardOutput().contains("image/png");
}

// One read with a fresh xclip serving `file`.
Read served_by_xclip(const fs::path& file) {
  QProcess owner;
  owner.start(QStringLiteral("xclip"),
              {"-selection", "clipboard", "-i", "-quiet", "-t", "image/png", QString::fromStdString(file.string())});
  for (int i = 0; i < 200 && !xclip_offers_png(); ++i) QThread::msleep(25);
  Read r = timed_read();
  r.stall_ns = 0;  // not the app's loop
  owner.kill();
  owner.waitForFinished(2000);
  return r;
}

// Puts the picture on the clipboard the way `server` serves it.
bool offer(Server server, const std::string& picture) {
  if (server == QtClipboard) {
    auto* item = new QMimeData();
    item->setData(QStringLiteral("image/png"), QByteArray::fromStdString(picture));
    QGuiApplication::clipboard()->setMimeData(item, QClipboard::Clipboard);
    return true;
  }
  auto png = std::make_shared<output::PendingPng>();
  png->set(picture);
  return output::copy_png(png).has_value();
}

void send(int out, std::initializer_list<int64_t> values) {
  for (int64_t v : values) (void)!write(out, &v, sizeof v);
}

// In the child: READS reads per size and server, xclip's turns between the
// app's so that a change in the machine's load meets both alike; sent on
// `out` as (size, server, wall ns, stall ns) per read. Qt's clipboard goes
// first, since the app's writer installs its server for the rest of the
// process.
[[noreturn]] void measure(int out) {
  const bench_display::ChildDisplay screen = bench_display::enter_display("1280x800", "clipboard-bench");
  if (screen.ok) {
    int argc = 1;
    char name[] = "clipboard_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    for (Server server : {QtClipboard, App}) {
      for (int64_t size : SIZES) {
        const std::string picture = picture_bytes(size);
        const fs::path file = screen.home / "picture.png";
        (void)base::write_atomic(file, screen.home / "picture.tmp", picture, 0600, "picture");
        for (int i = 0; i < READS; ++i) {
          const Read mark = served_by_xclip(file);
          send(out, {size, Xclip, mark.wall_ns, 0});
          if (!offer(server, picture)) continue;
          const Read r = timed_read();
          send(out, {size, server, r.wall_ns, r.stall_ns});
        }
      }
    }
  }
  bench_display::leave_display(screen);
  _exit(0);
}

struct Figures {
  std::map<std::pair<int64_t, int64_t>, std::vector<Read>> reads;  // by (size, server)
  std::string problem;
};

const Figures& figures() {
  static const Figures f = [] {
    Figures f;
    const std::vector<int64_t> v = bench_display::numbers_from_child(measure);
    for (size_t i = 0; i + 3 < v.size(); i += 4) {
      if (v[i + 2] < 0) f.problem = "a read failed (are Xvfb and xclip installed?)";
      f.reads[{v[i], v[i + 1]}].push_back({v[i + 2], v[i + 3]});
    }
    if (f.reads.empty()) f.problem = "no reads (are Xvfb and xclip installed?)";
    return f;
  }();
  return f;
}

void Paste(benchmark::State& state) {
  const Figures& f = figures();
  if (!f.problem.empty()) return state.SkipWithError(f.problem.c_str());
  auto it = f.reads.find({state.range(0), state.range(1)});
  if (it == f.reads.end()) return state.SkipWithError("not measured");
  int64_t stall = 0;
  size_t i = 0;
  std::vector<int64_t> walls;
  for (auto _ : state) {
    const Read& r = it->second[i++ % it->second.size()];
    state.SetIterationTime(static_cast<double>(r.wall_ns) / 1e9);
    stall = std::max(stall, r.stall_ns);
    walls.push_back(r.wall_ns);
  }
  std::sort(walls.begin(), walls.end());
  state.counters["MB"] = static_cast<double>(state.range(0)) / 1e6;
  state.counters["median_ms"] = static_cast<double>(walls[walls.size() / 2]) / 1e6;
  if (state.range(1) != Xclip) state.counters["ui_stall_ms"] = static_cast<double>(stall) / 1e6;
  static const char* names[] = {"served by xclip", "served by Qt's clipboard", "served by the app"};
  state.SetLabel(names[state.range(1)]);
}
BENCHMARK(Paste)
    ->ArgsProduct({SIZES, {Xclip, QtClipboard, App}})
    ->ArgNames({"bytes", "server"})
    ->Iterations(2 * READS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
