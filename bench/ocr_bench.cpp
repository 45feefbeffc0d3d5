// Reading time of the text reader for a 1920x1080 screenshot full of text,
// on the one thread the app gives it, and the cost of setting its engine up
// again after it was let go.
#include <QGuiApplication>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>

#include "../tests/library/text_picture.h"
#include "library/ocr.h"
#include "library/ocr_imp.h"

namespace {

// Lines of ordinary words filling a full-HD screen at `pixel_size`.
testing_support::TextPicture screen_of_text(int pixel_size) {
  static const char* const VOCABULARY[] = {
      "window", "capture", "history", "settings", "upload",  "folder", "search", "picture", "text",
      "the",    "of",      "and",     "screen",   "display", "menu",   "file",   "open",    "save",
      "edit",   "view",    "help",    "monday",   "2048",    "v0.2.7", "notes",  "report",  "draft",
  };
  std::mt19937 random(11);
  std::uniform_int_distribution<size_t> pick(0, std::size(VOCABULARY) - 1);
  std::vector<std::vector<std::string>> lines(1080 / pixel_size);
  for (auto& line : lines)
    for (int i = 0; i < 40; ++i) line.emplace_back(VOCABULARY[pick(random)]);
  return testing_support::draw_text({1920, 1080}, lines, pixel_size);
}

void read_screen(benchmark::State& state) {
  const auto picture = screen_of_text(static_cast<int>(state.range(0)));
  // Set the engine up outside the timed part.
  (void)ocr::read(testing_support::draw_text({200, 60}, {{"warm"}}, 20).image);
  size_t words = 0;
  for (auto _ : state) {
    auto reading = ocr::read(picture.image);
    if (!reading) {
      state.SkipWithError(reading.error().full().c_str());
      return;
    }
    words = reading->words.size();
    benchmark::DoNotOptimize(reading);
  }
  state.counters["words_drawn"] = static_cast<double>(picture.words.size());
  state.counters["words_read"] = static_cast<double>(words);
}
BENCHMARK(read_screen)->Arg(14)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);

// A small reading with the engine kept (0) and right after it was let go
// (1): the second pays for setting the engine up again, its language data
// and the library code faulted back in.
void read_after_release(benchmark::State& state) {
  const auto picture = testing_support::draw_text({400, 60}, {{"read", "again"}}, 20);
  (void)ocr::read(picture.image);
  for (auto _ : state) {
    if (state.range(0)) {
      state.PauseTiming();
      ocr::release_engine();
      state.ResumeTiming();
    }
    auto reading = ocr::read(picture.image);
    if (!reading) {
      state.SkipWithError(reading.error().full().c_str());
      return;
    }
    benchmark::DoNotOptimize(reading);
  }
}
BENCHMARK(read_after_release)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
