// The PNG of a 4K desktop: the app's encoder beside the zlib encoder it had
// before (bench/zlib_png.h: libpng at the fastest level on one thread, zlib
// row bands on more), in rounds that take the two in turn, so that the load of the
// machine weighs on both alike. Three settings: every CPU the process may
// run on, one thread, and two CPUs (the rounds of a child process bound to
// CPUs 0 and 1, as `taskset -c 0,1` binds them). Each encoder's picture is
// decoded and compared with the source once per setting.
#include <QColorSpace>
#include <QImage>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "capture/png.h"
#include "desktop_picture.h"
#include "x_display.h"
#include "zlib_png.h"

namespace {

constexpr int ROUNDS = 15;

enum Setting { ALL_CPUS, ONE_THREAD, TWO_CPUS, SETTINGS };
enum Encoder { NOW, BEFORE, ENCODERS };

// Times in nanoseconds of each round (from start to end, and the CPU time
// of the process in it, every thread's), then the PNG's size and 1 when it
// decoded to the source's pixels.
struct Figures {
  std::vector<int64_t> ns[ENCODERS];
  std::vector<int64_t> cpu_ns[ENCODERS];
  int64_t bytes[ENCODERS] = {};
  int64_t exact[ENCODERS] = {};
};

bool exact(const std::string& png, const QImage& picture) {
  const QImage back = QImage::fromData(QByteArray::fromStdString(png), "PNG").convertToFormat(QImage::Format_RGBA8888);
  QImage want = picture;
  want.setColorSpace(back.colorSpace());
  return back == want;
}

// The PNG, empty when the encoder failed.
std::string encode(Encoder encoder, const QImage& picture, int threads) {
  if (encoder == BEFORE) return zlib_png::encode(picture, threads);
  auto png = png::encode(picture, threads);
  return png ? std::move(*png) : std::string();
}

int64_t cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The rounds of one setting: `threads` 0 lets each encoder pick its count.
Figures measure(const QImage& picture, int threads) {
  Figures f;
  for (int e = 0; e < ENCODERS; ++e) {
    const std::string png = encode(Encoder(e), picture, threads);
    if (png.empty()) return f;
    f.bytes[e] = static_cast<int64_t>(png.size());
    f.exact[e] = exact(png, picture);
  }
  for (int round = 0; round < ROUNDS; ++round)
    for (int k = 0; k < ENCODERS; ++k) {
      // The first to go changes each round.
      const Encoder e = Encoder((k + round) % ENCODERS);
      const int64_t cpu_start = cpu_ns();
      const auto start = std::chrono::steady_clock::now();
      auto png = encode(e, picture, threads);
      const auto end = std::chrono::steady_clock::now();
      f.cpu_ns[e].push_back(cpu_ns() - cpu_start);
      benchmark::DoNotOptimize(png);
      f.ns[e].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
  return f;
}

void send(int out, const Figures& f) {
  for (int e = 0; e < ENCODERS; ++e) {
    for (int64_t ns : f.ns[e]) (void)!write(out, &ns, sizeof ns);
    for (int64_t ns : f.cpu_ns[e]) (void)!write(out, &ns, sizeof ns);
    (void)!write(out, &f.bytes[e], sizeof f.bytes[e]);
    (void)!write(out, &f.exact[e], sizeof f.exact[e]);
  }
}

Figures receive(const std::vector<int64_t>& numbers) {
  Figures f;
  if (numbers.size() != ENCODERS * (2 * ROUNDS + 2)) return f;
  size_t at = 0;
  for (int e = 0; e < ENCODERS; ++e) {
    f.ns[e].assign(numbers.begin() + at, numbers.begin() + at + ROUNDS);
    at += ROUNDS;
    f.cpu_ns[e].assign(numbers.begin() + at, numbers.begin() + at + ROUNDS);
    at += ROUNDS;
    f.bytes[e] = numbers[at++];
    f.exact[e] = numbers[at++];
  }
  return f;
}

// The two-CPU rounds, in a child started before this process has any
// thread of the encoders: every thread they start inherits its binding.
Figures on_two_cpus(const QImage& picture) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    CPU_SET(1, &set);
    if (sched_setaffinity(0, sizeof set, &set) == 0) send(fds[1], measure(picture, 0));
    _exit(0);
  }
  close(fds[1]);
  const std::vector<int64_t> numbers = bench_display::read_numbers(fds[0]);
  waitpid(child, nullptr, 0);
  return receive(numbers);
}

Figures FIGURES[SETTINGS];

double median_ms(std::vector<int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  return static_cast<double>(ns[ns.size() / 2]) / 1e6;
}

void Png4K(benchmark::State& state, Setting setting, Encoder encoder) {
  const Figures& f = FIGURES[setting];
  if (f.ns[encoder].empty()) return state.SkipWithError("the rounds did not run");
  size_t i = 0;
  for (auto _ : state) {
    state.SetIterationTime(static_cast<double>(f.ns[encoder][i]) / 1e9);
    i = (i + 1) % f.ns[encoder].size();
  }
  state.counters["median_ms"] = median_ms(f.ns[encoder]);
  state.counters["cpu_ms_median"] = median_ms(f.cpu_ns[encoder]);
  state.counters["png_MB"] = static_cast<double>(f.bytes[encoder]) / 1e6;
  state.counters["exact"] = static_cast<double>(f.exact[encoder]);
}

}  // namespace

BENCHMARK_CAPTURE(Png4K, all_cpus_now, ALL_CPUS, NOW)
    ->Iterations(ROUNDS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Png4K, all_cpus_zlib_bands_before, ALL_CPUS, BEFORE)
    ->Iterations(ROUNDS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Png4K, one_thread_now, ONE_THREAD, NOW)
    ->Iterations(ROUNDS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Png4K, one_thread_libpng_before, ONE_THREAD, BEFORE)
    ->Iterations(ROUNDS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Png4K, two_cpus_now, TWO_CPUS, NOW)
    ->Iterations(ROUNDS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Png4K, two_cpus_zlib_bands_before, TWO_CPUS, BEFORE)
    ->Iterations(ROUNDS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const QImage picture = bench_picture::desktop_4k();
  FIGURES[TWO_CPUS] = on_two_cpus(picture);
  FIGURES[ALL_CPUS] = measure(picture, 0);
  FIGURES[ONE_THREAD] = measure(picture, 1);
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) std::printf("CPUs this process may run on: %d\n", CPU_COUNT(&set));
  if (FILE* load = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, load)) std::printf("load average: %s", line);
    std::fclose(load);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
