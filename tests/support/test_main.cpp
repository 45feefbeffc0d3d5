// Test entry point: every test program gets a QApplication on the offscreen
// platform, so widget tests and code that posts to the UI thread both work.
#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

#include "app/main.h"

#ifdef __SANITIZE_ADDRESS__
// A sanitizer build's unit tests check for leaks, and stop at the first
// report of undefined behaviour (the environment can still override both).
extern "C" const char* __asan_default_options() { return "detect_leaks=1"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!std::getenv("QT_FONT_DPI")) setenv("QT_FONT_DPI", "96", 1);
  QApplication app(argc, argv);
  // The lower floors reach the cards and the clipboard as they do in the app.
  app_main::install_hooks();
  return RUN_ALL_TESTS();
}
