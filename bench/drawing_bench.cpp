// The drawing window on a 4K picture: burning a dense drawing into it, one
// long diagonal walked row by row against its whole box, and the canvas frame
// while a shape is dragged over 0, 50 and 200 marks (p95 as a counter).
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>
#include <vector>

#include "annotate/burn.h"
#include "annotate/drawing.h"
#include "annotate/view.h"
#include "offscreen_main.h"

namespace {

using annotate::Point;
using annotate::Stroke;
using annotate::Tool;

constexpr int W = 3840, H = 2160;

QImage picture_4k() {
  QImage image(W, H, QImage::Format_RGBA8888);
  for (int y = 0; y < H; ++y) {
    uint8_t* row = image.scanLine(y);
    for (int x = 0; x < W * 4; ++x) row[x] = uint8_t((x * 7 + y * 3) & 0xFF);
  }
  return image;
}

// Long lines and arrows, boxes, covers and words, as a busy drawing has them.
std::vector<Stroke> dense(int lines, int boxes, int covers, int words, unsigned seed = 3) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> x(0, W), y(0, H), side(100, 900);
  const float width = annotate::base_width_for(W, H);
  std::vector<Stroke> out;
  auto stroke = [&](Tool kind, Point a, Point b) {
    out.push_back({.text = {},
                   .start = a,
                   .end = b,
                   .font = annotate::Font::Sans,
                   .colour = 0xE5484D,
                   .width = width,
                   .kind = kind});
  };
  for (int i = 0; i < lines; ++i) {
    // Long strokes: from one side of the picture to far across it.
    const Point a{x(random) * 0.3f, y(random)}, b{W - x(random) * 0.3f, y(random)};
    stroke(i % 2 ? Tool::Arrow : Tool::Line, a, b);
  }
  for (int i = 0; i < boxes; ++i) {
    const Point a{x(random) * 0.75f, y(random) * 0.6f};
    stroke(Tool::Box, a, {a.x + side(random), a.y + side(random) * 0.6f});
  }
  for (int i = 0; i < covers; ++i) {
    const Point a{x(random) * 0.9f, y(random) * 0.9f};
    stroke(Tool::Cover, a, {a.x + side(random) * 0.3f, a.y + side(random) * 0.1f});
  }
  for (int i = 0; i < words; ++i) {
    const Point a{x(random) * 0.8f, y(random) * 0.9f};
    out.push_back({.text = "Quarterly numbers, draft 7",
                   .start = a,
                   .end = a,
                   .font = annotate::Font(i % 3),
                   .colour = 0xFFFFFF,
                   .width = width * 1.5f,
                   .kind = Tool::Text});
  }
  return out;
}

void BM_BurnDense4K(benchmark::State& state) {
  const QImage base = picture_4k();
  const auto strokes = dense(100, 40, 20, 20);
  for (auto _ : state) {
    state.PauseTiming();
    QImage copy = base.copy();  // made on the UI thread at the press, not in the burn
    state.ResumeTiming();
    benchmark::DoNotOptimize(annotate::burn(std::move(copy), strokes));
  }
}
BENCHMARK(BM_BurnDense4K)->Unit(benchmark::kMillisecond)->UseRealTime();

// A corner-to-corner line: its rows against its whole box.
void BM_Diagonal4K(benchmark::State& state) {
  QImage image = picture_4k();
  annotate::Pixels pixels = annotate::Pixels::of(image);
  const annotate::Segment s{{0, 0}, {W, H}};
  const float width = annotate::base_width_for(W, H);
  for (auto _ : state) {
    if (state.range(0) == 0) annotate::thick_line(pixels, s, width, 0x5B9CF8);
    else annotate::testing::thick_line_whole_box(pixels, s, width, 0x5B9CF8);
    benchmark::ClobberMemory();
  }
  state.SetLabel(state.range(0) == 0 ? "rows" : "whole box");
}
BENCHMARK(BM_Diagonal4K)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One canvas frame while a Box is dragged (or a text is moved), over `marks`
// marks on a 4K picture in a 1780 x 940 window (the picture shown at about
// half its size).
void BM_DragFrame4K(benchmark::State& state) {
  const int marks = int(state.range(0));
  annotate::Drawing drawing = annotate::Drawing::made_for(1, picture_4k(), "Editor", "main.cpp");
  const int words = marks / 10;
  drawing.strokes = dense(marks / 2, marks - marks / 2 - words - marks / 10, marks / 10, words);
  drawing.strokes.resize(size_t(marks));
  annotate::DrawingView view(std::move(drawing));
  view.setAttribute(Qt::WA_DeleteOnClose, false);
  view.resize(1780, 940);
  view.show();
  QCoreApplication::processEvents();
  auto* canvas = view.findChild<annotate::Canvas*>("canvas");
  annotate::Drawing& d = view.drawing();
  const bool moving_text = state.range(1) != 0;
  if (!moving_text)
    d.drag = Stroke{.text = {},
                    .start = {100, 100},
                    .end = {101, 101},
                    .font = annotate::Font::Sans,
                    .colour = 0xE5484D,
                    .width = d.base_width,
                    .kind = Tool::Box};
  else {
    // The text moved is one of the first marks, under most of the others.
    d.tool = Tool::Text;
    d.strokes.insert(d.strokes.begin(), {.text = "Moved words",
                                         .start = {100, 100},
                                         .end = {100, 100},
                                         .font = annotate::Font::Sans,
                                         .colour = 0xFFFFFF,
                                         .width = d.base_width,
                                         .kind = Tool::Text});
    d.selected = 0;
    d.moving = std::pair{size_t(0), Point{5, 5}};
  }
  // The fitted picture is made once, off the UI thread, before the frames.
  canvas->repaint();
  QElapsedTimer wait;
  wait.start();
  while (!canvas->settled() && wait.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  canvas->repaint();
  std::vector<double> frames;
  float step = 0;
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    step += 7;
    // As a mouse move does it: the state changes, the view re-syncs, the canvas paints.
    if (moving_text) d.strokes.front().start = d.strokes.front().end = {200 + step, 150 + step * 0.5f};
    else d.drag->end = {200 + step, 150 + step * 0.5f};
    view.render();
    canvas->repaint();
    frames.push_back(double(t.nsecsElapsed()) / 1e6);
  }
  std::sort(frames.begin(), frames.end());
  if (!frames.empty()) state.counters["p95_ms"] = frames[std::min(frames.size() - 1, frames.size() * 95 / 100)];
  state.counters["fits"] = canvas->scalings();
  state.counters["layers"] = canvas->layers();
}
BENCHMARK(BM_DragFrame4K)
    ->ArgsProduct({{0, 50, 200}, {0, 1}})
    ->ArgNames({"marks", "moving_text"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return run_offscreen_benchmarks(argc, argv); }
