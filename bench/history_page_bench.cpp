// The History page with 10,000 captures that have real JPEG thumbnails, on
// the offscreen platform: opening to the first painted grid, one search
// keystroke to the repainted grid (broad, narrow, no match), a scroll frame,
// an arrow key held down, and resident memory after opening, after scrolling
// everything and after ten open/close cycles.
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QScrollBar>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <vector>

#include "kit/kit.h"
#include "kit/text_input.h"
#include "library/history.h"
#include "library/image_lru.h"
#include "windows/history_grid.h"
#include "windows/history_page.h"
#include "offscreen_main.h"

using history_page::HistoryPage;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CAPTURES = 10'000;
constexpr uint64_t FIRST_ID = 1'700'000'000'000;

double resident_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); }

// Runs the loop until the grid has painted again (at most 2 s).
void until_painted(history_grid::Grid* grid, uint64_t before) {
  const auto end = Clock::now() + std::chrono::seconds(2);
  while (grid->paints() == before && Clock::now() < end) pump();
}

// Notes the page's first paint (the grid's, or "Nothing matches." in its
// place) after its render number `after`.
struct PaintAfterRender : QObject {
  explicit PaintAfterRender(HistoryPage* p) : page(p) {}
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint && page->renders() > after && o->isWidgetType() &&
        page->isAncestorOf(static_cast<QWidget*>(o)))
      painted = true;
    return false;
  }
  HistoryPage* page;
  uint64_t after = 0;
  bool painted = false;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The history once: 10,000 captures, each with a JPEG thumbnail and read text.
void make_history() {
  static bool made = false;
  if (made) return;
  made = true;
  std::string templ = (fs::temp_directory_path() / "quarlox-page-bench-XXXXXX").string();
  const fs::path home = mkdtemp(templ.data());
  setenv("QUARLOX_HOME", home.c_str(), 1);
  fs::create_directories(home / "thumbnails");
  history::History h;
  const char* apps[] = {"Firefox", "Terminal", "Mail", "Files", "Editor"};
  const char* words[] = {"report", "total", "server", "error", "build", "window", "meeting", "chart"};
  QImage thumb(480, 270, QImage::Format_RGB32);
  for (int i = 0; i < CAPTURES; ++i) {
    history::Entry e;
    e.id = FIRST_ID + uint64_t(i) * 97'000;
    e.path = home / fmt::format("shot {}.png", i);
    e.app = apps[i % 5];
    e.title = fmt::format("Window number {}", i);
    e.width = 1920;
    e.height = 1080;
    if (i % 10 == 0) e.url = "https://i.imgur.com/abcdefg.png";
    for (int y = 0; y < 270; y += 30) thumb.fill(QColor::fromHsv((i * 37) % 360, 160, 100 + y % 120));
    thumb.save(QString::fromStdString((home / "thumbnails" / fmt::format("{}.jpg", e.id)).string()), "JPG", 80);
    h.thumbs.insert(e.id);
    h.texts[e.id] = fmt::format("{} {} {} {}", words[i % 8], words[(i / 8) % 8], words[(i / 64) % 8], i);
    e.lookup = history::searchable(e, h.texts);
    h.entries.push_back(std::move(e));
  }
  h.generation = 1;
  history::global().set(std::move(h));
}

struct Open {
  QWidget* window;
  HistoryPage* page;
};

Open open_page() {
  auto* window = new QWidget();
  window->resize(1180, 780);
  auto* page = HistoryPage::new_(std::nullopt, window, window);
  page->setGeometry(0, 36, 1180, 744);
  window->show();
  return {window, page};
}

void PageOpenToFirstGridPaint(benchmark::State& state) {
  make_history();
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    Open o = open_page();
    until_painted(o.page->grid(), 0);
    const double t = ms(Clock::now() - start);
    times.push_back(t);
    state.SetIterationTime(t / 1000);
    delete o.window;
    pump();
  }
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["p95_ms"] = percentile(times, 0.95);
}
BENCHMARK(PageOpenToFirstGridPaint)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// One keystroke into the search: the field notifies, the page filters and
// renders, and the page paints (the grid and the details, or "Nothing
// matches.").
void SearchKeystroke(benchmark::State& state) {
  make_history();
  static const char* const TEXTS[] = {"r", "window 4242", "zzq"};
  const std::string typed = TEXTS[state.range(0)];
  Open o = open_page();
  until_painted(o.page->grid(), 0);
  PaintAfterRender seen(o.page);
  qApp->installEventFilter(&seen);
  std::vector<double> times;
  for (auto _ : state) {
    o.page->search()->set_text("");
    // Let the loads and checks the last change started finish first.
    const auto rest = Clock::now() + std::chrono::milliseconds(150);
    while (Clock::now() < rest) pump();
    const uint64_t before = o.page->renders();
    seen.after = before;
    seen.painted = false;
    const auto start = Clock::now();
    o.page->search()->set_text(typed);
    // Until the page has painted what the keystroke's render made of it; the
    // whole window paints in that one pass.
    const auto give_up = start + std::chrono::seconds(2);
    while (!seen.painted && Clock::now() < give_up) pump();
    const double t = ms(Clock::now() - start);
    times.push_back(t);
    state.SetIterationTime(t / 1000);
  }
  qApp->removeEventFilter(&seen);
  state.counters["shown"] = double(history_model::shown_count(o.page->state(), history::global().get()));
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["p95_ms"] = percentile(times, 0.95);
  delete o.window;
  pump();
}
BENCHMARK(SearchKeystroke)->DenseRange(0, 2)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// Scrolling the whole grid 120 px a frame, each frame painted at once; then
// the resident memory once the thumbnails in view have decoded.
void ScrollFrame(benchmark::State& state) {
  make_history();
  const double before_open = resident_mb();
  Open o = open_page();
  until_painted(o.page->grid(), 0);
  for (int i = 0; i < 100; ++i) pump();
  const double opened = resident_mb();
  auto* grid = o.page->grid();
  std::vector<double> times;
  for (auto _ : state) {
    QScrollBar* bar = grid->verticalScrollBar();
    bar->setValue(0);
    for (int at = 0; at <= bar->maximum(); at += 120) {
      const auto start = Clock::now();
      bar->setValue(at);
      grid->viewport()->repaint();
      times.push_back(ms(Clock::now() - start));
      pump();
    }
  }
  const auto settle = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < settle) pump();
  state.counters["frames"] = double(times.size());
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["p95_ms"] = percentile(times, 0.95);
  state.counters["rss_before_MB"] = before_open;
  state.counters["rss_opened_MB"] = opened;
  state.counters["rss_scrolled_MB"] = resident_mb();
  state.counters["thumb_cache"] = double(o.page->thumbs()->capacity);
  delete o.window;
  pump();
}
BENCHMARK(ScrollFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

// Down held: auto-repeated presses, each to its repainted grid.
void ArrowKeyHold(benchmark::State& state) {
  make_history();
  Open o = open_page();
  until_painted(o.page->grid(), 0);
  o.page->setFocus();
  std::vector<double> times;
  for (auto _ : state) {
    for (int i = 0; i < 300; ++i) {
      const uint64_t before = o.page->grid()->paints();
      const auto start = Clock::now();
      QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier, QString(), i > 0);
      QApplication::sendEvent(o.page, &down);
      until_painted(o.page->grid(), before);
      times.push_back(ms(Clock::now() - start));
    }
  }
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["p95_ms"] = percentile(times, 0.95);
  delete o.window;
  pump();
}
BENCHMARK(ArrowKeyHold)->Iterations(1)->Unit(benchmark::kMillisecond);

// One paint of a grid screen whose thumbnails are all decoded.
void GridPaintWarm(benchmark::State& state) {
  make_history();
  Open o = open_page();
  until_painted(o.page->grid(), 0);
  const auto settle = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < settle) pump();
  const uint64_t loads = o.page->thumbs()->loads;
  for (auto _ : state) o.page->grid()->viewport()->repaint();
  state.counters["loads"] = double(o.page->thumbs()->loads - loads);
  state.counters["loads_before"] = double(loads);
  delete o.window;
  pump();
}
BENCHMARK(GridPaintWarm)->Unit(benchmark::kMillisecond);

void TenOpenCloseCycles(benchmark::State& state) {
  make_history();
  const double first = resident_mb();
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      Open o = open_page();
      until_painted(o.page->grid(), 0);
      for (int k = 0; k < 50; ++k) pump();
      delete o.window;
      for (int k = 0; k < 20; ++k) pump();
    }
  }
  state.counters["rss_before_MB"] = first;
  state.counters["rss_after_MB"] = resident_mb();
}
BENCHMARK(TenOpenCloseCycles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return run_offscreen_benchmarks(argc, argv, [] { kit::MOTION = false; });
}
