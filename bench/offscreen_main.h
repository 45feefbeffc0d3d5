// The entry point of the benchmarks that run widgets: a QApplication on Qt's
// offscreen platform (unless the caller chose one) with the kit's look,
// then Google Benchmark.
#pragma once
#include <QApplication>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <functional>

#include "kit/kit.h"

inline int run_offscreen_benchmarks(int argc, char** argv, const std::function<void()>& before = {}) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  kit::install_look();
  if (before) before();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
