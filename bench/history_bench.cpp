// The capture history at scale: loading 10,000 captures, one search keystroke
// over their read text, and recording a 4K capture.
#include <QCoreApplication>
#include <QImage>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>

#include "library/history.h"
#include "library/history_filter.h"

namespace fs = std::filesystem;

namespace {

// The fixture writes this many entry lines, and load_to_loaded checks the loaded store against the
// same constant, so both follow a change here.
constexpr int CAPTURES = 10'000;
constexpr uint64_t FIRST_ID = 1'700'000'000'000;

const char* const WORDS[] = {"the",     "quick",  "report",   "total",  "amount", "server",  "error",
                             "build",   "window", "settings", "upload", "screen", "capture", "project",
                             "meeting", "notes",  "draft",    "value",  "config", "release", "branch",
                             "review",  "chart",  "table",    "index",  "user"};

// About 1.5 KB of words, as text reading gives them.
std::string text_of(std::mt19937& rng) {
  std::string out;
  std::uniform_int_distribution<size_t> pick(0, std::size(WORDS) - 1);
  // The length is tested before a word is added, and the longest word has eight letters, so a text
  // ends with 1500 to 1508 characters.
  while (out.size() < 1500) {
    out += WORDS[pick(rng)];
    // A line breaks once a word ends just past a multiple of 80: length 83 leaves 3 and gives a
    // newline, length 75 gives a space. A short word after a break can still fall under 8 and
    // break again, as 80 then 84 do.
    out += out.size() % 80 < 8 ? '\n' : ' ';
  }
  return out;
}

// Builds the history folder and keeps the texts in memory only. The benchmarks that need texts
// copy them into their own store.
struct Fixture {
  fs::path home;
  std::vector<std::pair<uint64_t, std::string>> texts;

  Fixture() {
    // mkdtemp replaces the X's in place, so it needs this writable buffer.
    std::string templ = (fs::temp_directory_path() / "quarlox-bench-XXXXXX").string();
    home = mkdtemp(templ.data());
    setenv("QUARLOX_HOME", home.c_str(), 1);
    std::mt19937 rng(7);
    const char* apps[] = {"Firefox", "Terminal", "Mail", "Files", "Editor"};
    // Closed, and so flushed, when the constructor returns, which is before a benchmark can read
    // the file.
    std::ofstream out(home / "history.jsonl");
    fs::create_directories(home / "thumbnails");
    for (int i = 0; i < CAPTURES; ++i) {
      const uint64_t id = FIRST_ID + uint64_t(i) * 97'000;
      history::Entry e;
      e.id = id;
      e.path = fmt::format("/home/user/Pictures/Quarlox/2024-{:02}/Screenshot {}.png", 1 + i % 12, i);
      e.app = apps[i % 5];
      e.title = fmt::format("Window number {} — a title of moderate length", i);
      e.width = 1920;
      e.height = 1080;
      out << *history::line_text(e) << '\n';
      // Every tenth capture also gets a link line with the same id, right after its entry: 1,000
      // in all.
      if (i % 10 == 0)
        out << history::line_text(history::LinkLine{id, "https://i.imgur.com/abcdefg.png", "dc"}) << '\n';
      // The temporary stream creates an empty file and closes it at once. The folder has to exist
      // by now, as a stream does not create one.
      std::ofstream(home / "thumbnails" / fmt::format("{}.jpg", id));
      texts.emplace_back(id, text_of(rng));
    }
  }
  ~Fixture() { fs::remove_all(home); }
};

// Built at the first call and shared from then on; its folder is removed at program exit, after
// main has returned.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each pass starts from an empty store. With texts, the copy of about 15 MB into it is timed too.
void load_to_loaded(benchmark::State& state, bool with_texts) {
  Fixture& f = fixture();
  for (auto _ : state) {
    history::History store;
    if (with_texts)
      for (const auto& [id, text] : f.texts) store.texts.emplace(id, text);
    history::Loading loading = history::read_history(f.home / "Screenshots");
    history::apply(store, history::Event::Loaded{std::move(loading.entries), std::move(loading.thumbs)});
    benchmark::DoNotOptimize(store.entries.data());
    if (store.entries.size() != CAPTURES) state.SkipWithError("wrong number of captures");
  }
}

// The history file and thumbnails folder of 10,000 captures into the store.
void BM_LoadToLoaded(benchmark::State& state) { load_to_loaded(state, false); }
BENCHMARK(BM_LoadToLoaded)->Unit(benchmark::kMillisecond);

// The same when the read texts (1.5 KB each) are in the store first and are
// folded into every search text.
void BM_LoadToLoadedWithTexts(benchmark::State& state) { load_to_loaded(state, true); }
BENCHMARK(BM_LoadToLoadedWithTexts)->Unit(benchmark::kMillisecond);

// One search keystroke: a one-word filter over 10,000 search texts.
void BM_MatchOneWord(benchmark::State& state) {
  Fixture& f = fixture();
  history::History store;
  for (const auto& [id, text] : f.texts) store.texts.emplace(id, text);
  history::Loading loading = history::read_history(f.home / "Screenshots");
  history::apply(store, history::Event::Loaded{std::move(loading.entries), {}});
  history_filter::Filter filter;
  // Argument 0 is one of WORDS without its last letter, so it hits many captures; argument 1
  // occurs in none of the fixture's words, titles or app names.
  filter.words = {history_filter::fold(state.range(0) ? "zebra" : "revie")};
  size_t hits = 0;
  for (auto _ : state) {
    auto found = filter.matching(store.entries, {2025, 3, 10});
    hits = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["hits"] = double(hits);
}
BENCHMARK(BM_MatchOneWord)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Recording a 4K capture: id, thumbnail reduction, JPEG, the history line.
QImage screen_4k() {
  QImage picture(3840, 2160, QImage::Format_RGBA8888);
  for (int y = 0; y < picture.height(); ++y) {
    uchar* row = picture.scanLine(y);
    // x counts bytes, four to a pixel, so alpha varies too: the second pixel of row 0 holds 28,
    // 35, 42, 49.
    for (int x = 0; x < picture.width() * 4; ++x) row[x] = static_cast<uchar>((x * 7 + y * 3) & 0xFF);
  }
  return picture;
}

// Benchmarks run in registration order by default, so the loads that expect exactly CAPTURES
// entries come before this one records under the shared home.
void BM_Record4K(benchmark::State& state) {
  Fixture& f = fixture();
  const QImage picture = screen_4k();
  const fs::path path = f.home / "Screenshots" / "shot.png";
  for (auto _ : state) benchmark::DoNotOptimize(history::record(path, picture, "Editor", "main.cpp", false, true));
}
BENCHMARK(BM_Record4K)->Unit(benchmark::kMillisecond);

// The box-average reduction of a 4K capture alone.
void BM_Reduce4K(benchmark::State& state) {
  const QImage picture = screen_4k();
  // Worked out before the loop, so that only the reduction is timed.
  const history::Size size = history::thumbnail_size(3840, 2160);
  for (auto _ : state) benchmark::DoNotOptimize(history::reduce(picture, size).constBits());
}
BENCHMARK(BM_Reduce4K)->Unit(benchmark::kMillisecond);

// Folding the read text of 10,000 captures (what a Texts event costs).
void BM_FoldTexts(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Summing the lengths gives each folded string a use, so the folding cannot be dropped as dead
    // work.
    size_t n = 0;
    for (const auto& [id, text] : f.texts) n += history_filter::fold(text).size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FoldTexts)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
