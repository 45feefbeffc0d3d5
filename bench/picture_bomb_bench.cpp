// Peak memory of the history's readers on a picture bomb: a 1 MB PNG of
// 16384 x 16383 zeros, whose decode takes 1 GiB. The thumbnail loader and
// the text reader run at once on it, as they do after a start, and the peak
// resident memory of the whole process is set against the decoded size; the
// goal is under 1.2 times. The drawing window's decode is measured alone, and
// the drawing window opened on it until its canvas shows the fitted picture
// (goal: a peak under 1.3 GB, one decoded copy and the fitted picture).
// Last, as a user goes while text reading runs: the History page shows the
// bomb in its picture pane, and the drawing window is opened from there while
// the page stays open (goal: a peak under 1.3 GB for the whole run).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include "annotate/annotate.h"
#include "annotate/view.h"
#include "base/fs.h"
#include "offscreen_main.h"
#include "windows/history_page.h"
#include "windows/picture_pane.h"
#include "library/history.h"
#include "library/image_lru.h"
#include "library/ocr.h"
#include "library/ocr_imp.h"

namespace {

constexpr int WIDTH = 16384, HEIGHT = 16383;
constexpr double DECODED = double(WIDTH) * HEIGHT * 4;

// The bomb, made by streaming its rows through zlib: never held decoded here.
std::string zeros_png() {
  const auto chunk = [](std::string& out, const char* type, const std::string& data) {
    const auto be = [&](uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
    };
    be(static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  std::string ihdr;
  for (uint32_t v : {uint32_t(WIDTH), uint32_t(HEIGHT)})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xFF);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  z_stream z{};
  deflateInit(&z, 9);
  const std::string row(1 + size_t(WIDTH) * 4, '\0');
  std::string idat;
  char buf[1 << 16];
  for (int y = 0; y <= HEIGHT; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = y < HEIGHT ? static_cast<uInt>(row.size()) : 0;
    const int flush = y < HEIGHT ? Z_NO_FLUSH : Z_FINISH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      idat.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", "");
  return png;
}

// A figure of /proc/self/status in bytes: "VmHWM" the peak resident memory
// since the last reset, "VmRSS" the resident memory now.
double status_bytes(const char* field) {
  double kb = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const std::string format = std::string(field) + ": %lf kB";
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, format.c_str(), &kb) == 1) break;
    std::fclose(f);
  }
  return kb * 1024;
}

double peak_bytes() { return status_bytes("VmHWM"); }

void reset_peak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

struct Home {
  std::filesystem::path dir;
  std::filesystem::path bomb;
  Home() {
    char tmpl[] = "/tmp/quarlox-bomb-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("QUARLOX_HOME", dir.c_str(), 1);
    history::testing::forget_thumbnails_dir();
    bomb = dir / "bomb.png";
    const std::string png = zeros_png();
    (void)base::write_atomic(bomb, dir / "bomb.tmp", png, 0600, "the bomb");
  }
  ~Home() { std::filesystem::remove_all(dir); }
};

void ThumbnailAndTextReadingOfOneBomb(benchmark::State& state) {
  Home home;
  (void)base::append_regular(
      history::history_path(),
      fmt::format("{{\"id\":1,\"path\":\"{}\",\"width\":{},\"height\":{}}}\n", home.bomb.string(), WIDTH, HEIGHT));
  // The engine is set up before the peak is taken.
  QImage warm(64, 32, QImage::Format_RGBA8888);
  warm.fill(Qt::white);
  (void)ocr::read(warm);
  ocr::ENABLED = true;
  bool read = false;
  for (auto _ : state) {
    std::filesystem::remove_all(history::thumbnails_dir());
    reset_peak();
    std::thread thumbnails([] { history::load(std::filesystem::path()); });
    read = ocr::read_capture({1, home.bomb}, ocr::read, [](auto) {});
    thumbnails.join();
  }
  state.counters["decoded_MB"] = DECODED / 1e6;
  state.counters["peak_MB"] = peak_bytes() / 1e6;
  state.counters["peak_per_decoded"] = peak_bytes() / DECODED;
  state.counters["thumbnail"] = std::filesystem::exists(history::thumbnail_path(1)) ? 1 : 0;
  state.counters["text_read"] = read ? 1 : 0;
}
BENCHMARK(ThumbnailAndTextReadingOfOneBomb)->Iterations(1)->Unit(benchmark::kMillisecond);

void DrawingWindowDecodeOfOneBomb(benchmark::State& state) {
  Home home;
  for (auto _ : state) {
    reset_peak();
    auto picture = image_lru::decode_rgba(home.bomb);
    if (!picture) return state.SkipWithError(picture.error().full().c_str());
    benchmark::DoNotOptimize(picture->constBits());
  }
  state.counters["peak_MB"] = peak_bytes() / 1e6;
  state.counters["peak_per_decoded"] = peak_bytes() / DECODED;
}
BENCHMARK(DrawingWindowDecodeOfOneBomb)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr uint64_t DRAWN_ID = 1;
// The capture of the last run, whose text the reader has not read yet.
constexpr uint64_t PAGED_ID = 2;
uint64_t DRAWING = DRAWN_ID;  // the capture whose drawing window is waited for

annotate::DrawingView* drawing_window() {
  auto& windows = annotate::open_windows();
  auto it = windows.find(DRAWING);
  return it != windows.end() && it->second && *it->second ? it->second->data() : nullptr;
}

bool shows_its_picture() {
  annotate::DrawingView* view = drawing_window();
  auto* canvas = view ? view->findChild<annotate::Canvas*>(QStringLiteral("canvas")) : nullptr;
  return view && view->isVisible() && canvas && canvas->settled();
}

// Runs the event loop until `done` holds or `limit_ms` passes.
bool run_until(const std::function<bool()>& done, int limit_ms) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limit_ms) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  return done();
}

// A history of one capture: the bomb under `id`.
void history_of_the_bomb(uint64_t id, const std::filesystem::path& bomb) {
  history::History h;
  history::Entry e;
  e.id = id;
  e.path = bomb;
  e.width = WIDTH;
  e.height = HEIGHT;
  h.entries.push_back(std::move(e));
  h.generation = 1;
  history::global().set(std::move(h));
}

void DrawingWindowOnOneBomb(benchmark::State& state) {
  Home home;
  history_of_the_bomb(DRAWN_ID, home.bomb);
  double held = 0;
  for (auto _ : state) {
    reset_peak();
    annotate::open(DRAWN_ID);
    if (!run_until(shows_its_picture, 120000))
      return state.SkipWithError("the drawing window did not show its picture");
    held = status_bytes("VmRSS");
    drawing_window()->close();
    run_until([] { return !drawing_window(); }, 5000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  state.counters["peak_MB"] = peak_bytes() / 1e6;
  state.counters["held_MB"] = held / 1e6;
  state.counters["peak_per_decoded"] = peak_bytes() / DECODED;
}
BENCHMARK(DrawingWindowOnOneBomb)->Iterations(1)->Unit(benchmark::kMillisecond);

// Whether the History page's pane has painted its picture over the backdrop.
history_page::HistoryPage* PAGE = nullptr;
bool pane_shows_picture() {
  if (!PAGE) return false;
  picture_pane::Pane* pane = PAGE->pane();
  if (!pane || !pane->isVisible() || pane->width() < 2) return false;
  return pane->shows_picture();
}

void HistoryPageThenDrawingWindowOnOneBomb(benchmark::State& state) {
  Home home;
  history_of_the_bomb(PAGED_ID, home.bomb);
  QImage warm(64, 32, QImage::Format_RGBA8888);
  warm.fill(Qt::white);
  (void)ocr::read(warm);
  ocr::ENABLED = true;
  double page_held = 0, page_peak = 0;
  int reads = 0;
  for (auto _ : state) {
    reset_peak();
    // The text reader reads the bomb over and over (a new capture id each
    // time) through the whole run, so that every step of a reading meets the
    // page and the drawing window: the drawing window stays open until a
    // reading that began after it showed its picture has ended.
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::thread reader([&] {
      for (uint64_t id = PAGED_ID + 1; !stop; ++id)
        if (ocr::read_capture({id, home.bomb}, ocr::read, [](auto) {})) ++done;
    });
    const auto end_reading = [&] {
      stop = true;
      reader.join();
    };
    auto* window = new QWidget();
    window->resize(1180, 780);
    PAGE = history_page::HistoryPage::new_(PAGED_ID, window, window);
    PAGE->setGeometry(0, 36, 1180, 744);
    window->show();
    if (!run_until(pane_shows_picture, 120000)) {
      end_reading();
      return state.SkipWithError("the picture pane did not show the bomb");
    }
    page_held = status_bytes("VmRSS");
    page_peak = peak_bytes();
    DRAWING = PAGED_ID;
    annotate::open(PAGED_ID);
    if (!run_until(shows_its_picture, 120000)) {
      end_reading();
      return state.SkipWithError("the drawing window did not show its picture");
    }
    const int before = done;
    const bool read_beside = run_until([&] { return done >= before + 2; }, 300000);
    end_reading();
    if (!read_beside) return state.SkipWithError("the text reader did not read the bomb beside the drawing window");
    reads = done;
    drawing_window()->close();
    run_until([] { return !drawing_window(); }, 5000);
    delete window;
    PAGE = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  state.counters["page_peak_MB"] = page_peak / 1e6;
  state.counters["page_held_MB"] = page_held / 1e6;
  state.counters["peak_MB"] = peak_bytes() / 1e6;
  state.counters["peak_per_decoded"] = peak_bytes() / DECODED;
  state.counters["texts_read"] = reads;
}
BENCHMARK(HistoryPageThenDrawingWindowOnOneBomb)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return run_offscreen_benchmarks(argc, argv); }
