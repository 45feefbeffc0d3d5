// Corner card figures: the frosted backdrop's grab and blur (the colour pass
// included) for the toast and the preview at scales 1 and 2, and a toast's
// present-to-revealed time with the glass off and on.
//
// The grab and the reveal need a screen: each runs in a child process with a
// 1920x1080 Xvfb of its own and reports its times through a pipe.
#include <QApplication>
#include <QElapsedTimer>
#include <benchmark/benchmark.h>
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/fs.h"
#include "capture/capture.h"
#include "cards/frost.h"
#include "cards/toast.h"
#include "services/settings.h"
#include "x_display.h"

using settings::Glass;

namespace {

struct Card {
  const char* name;
  float width, height;
  const frost::Layout& (*layout)();
};
const Card CARDS[] = {{"toast", 340, 62, frost::toast_layout}, {"preview", 300, 212, frost::preview_layout}};

// What lies under a card: a desktop with a window edge, text-like marks and a photo.
QImage desktop(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  std::mt19937 rng(11);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint8_t*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      uint8_t* p = row + x * 4;
      const bool window = x < w / 2;
      p[0] = window ? 246 : uint8_t((x * 5 + y) >> 2);
      p[1] = window ? 244 : uint8_t((x + y * 3) >> 2);
      p[2] = window ? 240 : uint8_t((x ^ y) >> 1);
      if (window && y % 14 < 3 && rng() % 3 == 0) p[0] = p[1] = p[2] = 30;
      p[3] = 255;
    }
  }
  return img;
}

// The grab, blur and colour pass: card, scale, glass.
void FrostBlur(benchmark::State& state) {
  const Card& card = CARDS[state.range(0)];
  const float scale = float(state.range(1));
  const Glass glass = state.range(2) == 0 ? Glass::Subtle : Glass::Strong;
  const QImage grab = desktop(int(std::lround(card.width * scale)), int(std::lround(card.height * scale)));
  const frost::Colours colours{0x28232F, 0xEEEAF2, 0xBEB7C7};
  for (auto _ : state) benchmark::DoNotOptimize(frost::frost_picture(grab, card.layout(), glass, scale, colours));
  state.SetLabel(fmt::format("{} {}", card.name, settings::glass_debug(glass)));
}
BENCHMARK(FrostBlur)
    ->ArgsProduct({{0, 1}, {1, 2}, {0, 1}})
    ->ArgNames({"card", "scale", "strong"})
    ->Unit(benchmark::kMicrosecond);

// ---- on a screen ----

constexpr int RUNS = 20;

// Runs `measure` in a child with its own Xvfb; the times it wrote, in ns.
std::vector<int64_t> on_display(const std::function<void(int out)>& measure) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const int number = bench_display::free_display();
    const pid_t xvfb = bench_display::start_xvfb(number, "1920x1080");
    const std::string display = fmt::format(":{}", number);
    const std::string home = std::filesystem::temp_directory_path() / fmt::format("quarlox-cards-{}", getpid());
    (void)base::create_dirs(home);
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QUARLOX_HOME", home.c_str(), 1);
    measure(fds[1]);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    std::filesystem::remove_all(home);
    _exit(0);
  }
  close(fds[1]);
  std::vector<int64_t> times = bench_display::read_numbers(fds[0]);
  waitpid(child, nullptr, 0);
  return times;
}

void report(benchmark::State& state, const std::vector<int64_t>& times) {
  if (times.size() < 2) return state.SkipWithError("nothing was measured (is Xvfb installed?)");
  size_t i = 1;  // the first one also pays for the connection and the first map
  for (auto _ : state) {
    state.SetIterationTime(double(times[i]) / 1e9);
    i = i + 1 < times.size() ? i + 1 : 1;
  }
  state.counters["first_ms"] = double(times.front()) / 1e6;
}

void write_ns(int out, int64_t ns) { (void)!write(out, &ns, sizeof ns); }

// The grab of a card's rows: card, scale.
void FrostGrab(benchmark::State& state) {
  const Card& card = CARDS[state.range(0)];
  const float scale = float(state.range(1));
  const auto times = on_display([&](int out) {
    const targets::Monitor area{1000, 400, uint32_t(std::lround(card.width * scale)),
                                uint32_t(std::lround(card.height * scale)), scale};
    for (int i = 0; i < RUNS; ++i) {
      QElapsedTimer t;
      t.start();
      if (!capture::grab_rect(area)) return;
      write_ns(out, t.nsecsElapsed());
    }
  });
  state.SetLabel(card.name);
  report(state, times);
}
BENCHMARK(FrostGrab)
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->ArgNames({"card", "scale"})
    ->Iterations(RUNS - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// toast::present until the card is revealed in its place: glass Off, Subtle.
void PresentToRevealed(benchmark::State& state) {
  const Glass glass = state.range(0) == 0 ? Glass::Off : Glass::Subtle;
  const auto times = on_display([&](int out) {
    int argc = 1;
    char name[] = "cards_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    settings::global().quiet().glass = glass;
    toast::warm_up();
    auto* w = toast::state().window.data();
    if (!w) return;
    auto revealed = [w] {
      return w->isVisible() && w->geometry().y() >= 0 && !w->testAttribute(Qt::WA_TransparentForMouseEvents);
    };
    for (int i = 0; i < RUNS; ++i) {
      QElapsedTimer t;
      t.start();
      toast::present(toast_kind::Toast::uploading(1));
      while (!revealed() && t.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      write_ns(out, t.nsecsElapsed());
      toast::sink(true);
      QElapsedTimer rest;
      rest.start();
      while (rest.elapsed() < 100) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
  });
  state.SetLabel(glass == Glass::Off ? "glass off" : "glass Subtle");
  report(state, times);
}
BENCHMARK(PresentToRevealed)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("subtle")
    ->Iterations(RUNS - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
